// Storing and fetching one field of a packed record String.
//
// The field layout comes either from an open dataset's definitions or from a
// definitions text the caller passes, never both. The record is walked field
// by field from its start; string fields carry their own 16-bit length, so
// the n of a fixed-length string plays no part here.
#include <cstdint>
#include <cstring>

#include "fields/grammar.h"
#include "fields/key_definitions.h"
#include "platform/platform.h"
#include "dataset/dataset.h"
#include "format/string_args.h"
#include "records/records.h"

namespace kor {
namespace {

// The 16-bit string lengths inside a record cannot reach past this.
constexpr uint32_t MAX_RECORD_STRING = 0xFFFF;

struct Definitions {
  const char *text = nullptr;
  uint32_t length = 0;
  DatasetControlBlock *block = nullptr;  // nullptr when the caller gave the text
};

// The open dataset's definitions when there is a block, else the caller's
// text (the caller has made sure there is exactly one of the two).
int16_t ChooseDefinitions(DatasetControlBlock *block, const KorStr *definitions,
                          Definitions &out) {
  if (block != nullptr) {
    const char *text = block->definitionText;
    const void *zero = std::memchr(text, 0, sizeof block->definitionText);
    out.text = text;
    out.length = zero == nullptr ? static_cast<uint32_t>(sizeof block->definitionText)
                                 : static_cast<uint32_t>(static_cast<const char *>(zero) - text);
    out.block = block;
  } else {
    out.text = reinterpret_cast<const char *>(plat::StrBytes(*definitions));
    out.length = InputLength(definitions);
    out.block = nullptr;
  }
  return KOR_OK;
}

// The field a walk stopped at.
struct FieldSpot {
  char type;        // the type character written in the definitions
  uint8_t *at;      // a number's bytes, or a string's length word
  uint32_t length;  // a number's width, or a string's byte count
};

// Walks the record to field number target. found stays false, with the
// result KOR_OK, when the walk ends first (at the end of the definitions or
// exactly at the end of the record).
int16_t FindField(const Definitions &defs, uint8_t *record, uint32_t size, int32_t target,
                  FieldSpot &spot, bool &found) {
  found = false;
  GrammarCursor grammar{defs.text, defs.text + defs.length};
  uint8_t *cursor = record;
  uint32_t remaining = size;
  int64_t field = 0;
  FieldToken token;
  while (remaining > 0) {
    TokenStatus status = NextField(grammar, token);
    if (status == TokenStatus::End) break;
    if (status == TokenStatus::Error) return KOR_BAD_FORMAT;
    uint32_t width = NumericWidth(token.type);
    // Every element takes at least two bytes or ends the walk with an error,
    // so even a huge count stops within the record.
    for (uint32_t i = 0; i < token.count; ++i) {
      ++field;
      if (width != 0) {
        if (remaining < width) return ERR_FIELD_TRUNCATED;
        if (field == target) {
          spot = {token.type, cursor, width};
          found = true;
          return KOR_OK;
        }
        cursor += width;
        remaining -= width;
      } else {
        if (remaining < 2) return ERR_FIELD_TRUNCATED;
        uint32_t length = Get16(cursor);
        remaining -= 2;
        if (length > remaining) return ERR_FIELD_TRUNCATED;
        if (field == target) {
          spot = {'$', cursor, length};
          found = true;
          return KOR_OK;
        }
        cursor += 2 + length;
        remaining -= length;
      }
    }
  }
  return KOR_OK;
}

// Only the first byte of the field description is compared.
bool TypeMatches(const KorStr *description, char type) {
  if (InputLength(description) == 0) return false;
  return static_cast<char>(plat::StrBytes(*description)[0]) == type;
}

KorStr ReadString(const void *variable) {
  KorStr s;
  std::memcpy(&s, variable, sizeof s);
  return s;
}

void WriteString(void *variable, KorStr s) { std::memcpy(variable, &s, sizeof s); }

// Replaces an empty record argument with a zero-filled record of the blank
// size: every number 0, every string empty.
int16_t MakeBlankRecord(const Definitions &defs, KorStr *record) {
  uint16_t blank = 0;
  if (defs.block != nullptr) {
    blank = defs.block->blankRecordSize;
  } else {
    uint16_t fields = 0, keys = 0;
    if (MeasureKeyDefinitions(defs.text, defs.length, &blank, &fields, &keys) != KOR_OK) {
      return KOR_BAD_PARAMETER_VALUE;
    }
  }
  KorStr fresh = plat::StrAlloc(nullptr, blank);
  if (fresh == nullptr) return KOR_BAD_PARAMETER_VALUE;
  if (blank > 0) std::memset(plat::StrMutableBytes(fresh), 0, blank);
  plat::StrFree(*record);
  *record = fresh;
  return KOR_OK;
}

// The new String is made before the old one is released, since the value
// variable may be the record variable itself. Without memory the variable
// ends up empty.
int16_t FetchString(const FieldSpot &spot, void *value) {
  KorStr fresh = plat::StrAlloc(spot.at + 2, spot.length);
  plat::StrFree(ReadString(value));
  WriteString(value, fresh);
  if (fresh == nullptr) return KOR_OUT_OF_MEMORY;
  return KOR_OK;
}

// A string of another length makes a new record String, built completely
// before the old one is released: on any failure the caller keeps the record
// exactly as it was. The value may even be the record variable itself, since
// its bytes are copied before anything is released.
int16_t StoreString(KorStr *record, uint32_t size, const FieldSpot &spot, const void *value) {
  KorStr text = ReadString(value);
  uint32_t length = plat::StrLen(text);
  const uint8_t *bytes = plat::StrBytes(text);
  if (length == spot.length) {
    if (length > 0) std::memmove(spot.at + 2, bytes, length);
    return KOR_OK;
  }
  uint64_t newSize = static_cast<uint64_t>(size) - spot.length + length;
  if (newSize > MAX_RECORD_STRING) return KOR_BAD_PARAMETER_VALUE;
  KorStr fresh = plat::StrAlloc(nullptr, static_cast<uint32_t>(newSize));
  if (fresh == nullptr) return KOR_OUT_OF_MEMORY;
  const uint8_t *old = plat::StrBytes(*record);
  uint8_t *out = plat::StrMutableBytes(fresh);
  uint32_t head = static_cast<uint32_t>(spot.at - old);
  uint32_t tail = size - head - 2 - spot.length;
  std::memcpy(out, old, head);
  Put16(out + head, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(out + head + 2, bytes, length);
  if (tail > 0) std::memcpy(out + head + 2 + length, spot.at + 2 + spot.length, tail);
  plat::StrFree(*record);
  *record = fresh;
  return KOR_OK;
}

}  // namespace
}  // namespace kor

using namespace kor;

int16_t kor::RunFetchField(DatasetControlBlock *block, KorStr *definitions, KorStr *record,
                           int16_t *fieldNumber, KorStr *fieldType, void *value) {
  Definitions defs;
  int16_t rc = ChooseDefinitions(block, definitions, defs);
  if (rc != KOR_OK) return rc;
  if (record == nullptr || *record == nullptr) return ERR_FIELD_TRUNCATED;
  uint32_t size = plat::StrLen(*record);
  if (size > MAX_RECORD_STRING) return KOR_BAD_PARAMETER_VALUE;

  FieldSpot spot{};
  bool found = false;
  rc = FindField(defs, plat::StrMutableBytes(*record), size, *fieldNumber, spot, found);
  if (rc != KOR_OK || !found) return rc;
  if (!TypeMatches(fieldType, spot.type)) return KOR_BAD_PARAMETER_VALUE;
  if (spot.type == '$') return FetchString(spot, value);
  std::memcpy(value, spot.at, spot.length);
  return KOR_OK;
}

int16_t kor::RunStoreField(DatasetControlBlock *block, KorStr *definitions, KorStr *record,
                           int16_t *fieldNumber, KorStr *fieldType, void *value) {
  Definitions defs;
  int16_t rc = ChooseDefinitions(block, definitions, defs);
  if (rc != KOR_OK) return rc;
  if (InputLength(record) == 0) {
    rc = MakeBlankRecord(defs, record);
    if (rc != KOR_OK) return rc;
  }
  // Records are limited to what their 16-bit lengths can reach.
  uint32_t size = plat::StrLen(*record);
  if (size > MAX_RECORD_STRING) return KOR_BAD_PARAMETER_VALUE;

  FieldSpot spot{};
  bool found = false;
  rc = FindField(defs, plat::StrMutableBytes(*record), size, *fieldNumber, spot, found);
  if (rc != KOR_OK || !found) return rc;
  if (!TypeMatches(fieldType, spot.type)) return KOR_BAD_PARAMETER_VALUE;
  if (spot.type == '$') return StoreString(record, size, spot, value);
  std::memcpy(spot.at, value, spot.length);
  return KOR_OK;
}

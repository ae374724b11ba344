// Storing and fetching one field of a packed record String.
//
// The field layout comes either from an open dataset's definitions or from a
// definitions text the caller passes, never both. The record is walked field
// by field from its start; string fields carry their own 16-bit length, so
// the n of a fixed-length string plays no part here.
#include "records/field_access.h"

#include <cstdint>
#include <cstring>

#include "fields/grammar.h"
#include "fields/key_definitions.h"
#include "format/layout.h"
#include "platform/platform.h"

namespace kor {
namespace {

// The 16-bit string lengths inside a record cannot reach past this.
constexpr uint32_t MAX_RECORD_STRING = 0xFFFF;

// The field a walk stopped at.
struct FieldSpot {
  char type;        // the type character written in the definitions
  uint8_t *at;      // a number's bytes, or a string's length word
  uint32_t length;  // a number's width, or a string's byte count
};

// Walks the record to field number target. found stays false, with the
// result kOk, when the walk ends first (at the end of the definitions or
// exactly at the end of the record).
Status FindField(const FieldDefinitions &defs, uint8_t *record, uint32_t size, int32_t target,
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
    if (status == TokenStatus::Error) return Status::kBadFormat;
    uint32_t width = NumericWidth(token.type);
    // Every element takes at least two bytes or ends the walk with an error,
    // so even a huge count stops within the record.
    for (uint32_t i = 0; i < token.count; ++i) {
      ++field;
      if (width != 0) {
        if (remaining < width) return Status::kFieldTruncated;
        if (field == target) {
          spot = {token.type, cursor, width};
          found = true;
          return Status::kOk;
        }
        cursor += width;
        remaining -= width;
      } else {
        if (remaining < 2) return Status::kFieldTruncated;
        uint32_t length = Get16(cursor);
        remaining -= 2;
        if (length > remaining) return Status::kFieldTruncated;
        if (field == target) {
          spot = {'$', cursor, length};
          found = true;
          return Status::kOk;
        }
        cursor += 2 + length;
        remaining -= length;
      }
    }
  }
  return Status::kOk;
}

KorStr ReadString(const void *variable) {
  KorStr s;
  std::memcpy(&s, variable, sizeof s);
  return s;
}

void WriteString(void *variable, KorStr s) { std::memcpy(variable, &s, sizeof s); }

// Replaces an empty record argument with a zero-filled record of the blank
// size: every number 0, every string empty.
Status MakeBlankRecord(const FieldDefinitions &defs, KorStr *record) {
  uint16_t blank = 0;
  if (defs.layout != nullptr) {
    blank = defs.layout->blankRecordSize;
  } else {
    uint16_t fields = 0, keys = 0;
    if (Failed(MeasureKeyDefinitions(defs.text, defs.length, &blank, &fields, &keys))) {
      return Status::kBadParameterValue;
    }
  }
  KorStr fresh = plat::StrAlloc(nullptr, blank);
  if (fresh == nullptr) return Status::kBadParameterValue;
  if (blank > 0) std::memset(plat::StrMutableBytes(fresh), 0, blank);
  plat::StrFree(*record);
  *record = fresh;
  return Status::kOk;
}

// The new String is made before the old one is released, since the value
// variable may be the record variable itself. Without memory the variable
// ends up empty.
Status FetchString(const FieldSpot &spot, void *value) {
  KorStr fresh = plat::StrAlloc(spot.at + 2, spot.length);
  plat::StrFree(ReadString(value));
  WriteString(value, fresh);
  if (fresh == nullptr) return Status::kOutOfMemory;
  return Status::kOk;
}

// A string of another length makes a new record String, built completely
// before the old one is released: on any failure the caller keeps the record
// exactly as it was. The value may even be the record variable itself, since
// its bytes are copied before anything is released.
Status StoreString(KorStr *record, uint32_t size, const FieldSpot &spot, const void *value) {
  KorStr text = ReadString(value);
  uint32_t length = plat::StrLen(text);
  const uint8_t *bytes = plat::StrBytes(text);
  if (length == spot.length) {
    if (length > 0) std::memmove(spot.at + 2, bytes, length);
    return Status::kOk;
  }
  uint64_t newSize = static_cast<uint64_t>(size) - spot.length + length;
  if (newSize > MAX_RECORD_STRING) return Status::kBadParameterValue;
  KorStr fresh = plat::StrAlloc(nullptr, static_cast<uint32_t>(newSize));
  if (fresh == nullptr) return Status::kOutOfMemory;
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
  return Status::kOk;
}

}  // namespace

FieldDefinitions DefinitionsOf(const KeyLayout &layout) {
  const char *text = layout.definitionText;
  const void *zero = std::memchr(text, 0, sizeof layout.definitionText);
  auto length = zero == nullptr ? static_cast<uint32_t>(sizeof layout.definitionText)
                                : static_cast<uint32_t>(static_cast<const char *>(zero) - text);
  return {text, length, &layout};
}

Status FetchField(const FieldDefinitions &defs, const KorStr *record, int32_t fieldNumber,
                  char fieldType, void *value) {
  if (record == nullptr || *record == nullptr) return Status::kFieldTruncated;
  uint32_t size = plat::StrLen(*record);
  if (size > MAX_RECORD_STRING) return Status::kBadParameterValue;

  FieldSpot spot{};
  bool found = false;
  const Status rc = FindField(defs, plat::StrMutableBytes(*record), size, fieldNumber, spot, found);
  if (Failed(rc) || !found) return rc;
  if (spot.type != fieldType) return Status::kBadParameterValue;
  if (spot.type == '$') return FetchString(spot, value);
  std::memcpy(value, spot.at, spot.length);
  return Status::kOk;
}

Status StoreField(const FieldDefinitions &defs, KorStr *record, int32_t fieldNumber,
                  char fieldType, const void *value) {
  if (plat::StrLen(*record) == 0) {
    const Status rc = MakeBlankRecord(defs, record);
    if (Failed(rc)) return rc;
  }
  // Records are limited to what their 16-bit lengths can reach.
  uint32_t size = plat::StrLen(*record);
  if (size > MAX_RECORD_STRING) return Status::kBadParameterValue;

  FieldSpot spot{};
  bool found = false;
  const Status rc = FindField(defs, plat::StrMutableBytes(*record), size, fieldNumber, spot, found);
  if (Failed(rc) || !found) return rc;
  if (spot.type != fieldType) return Status::kBadParameterValue;
  if (spot.type == '$') return StoreString(record, size, spot, value);
  std::memcpy(spot.at, value, spot.length);
  return Status::kOk;
}

}  // namespace kor

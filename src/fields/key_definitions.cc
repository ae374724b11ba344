#include "fields/key_definitions.h"

#include <cstring>

#include "fields/grammar.h"
#include "format/key_text.h"

namespace kor {
namespace {

// The lowest and highest first-key record size that creation can record in
// the note: a key length of 1 plus 3, and the 255 that it is capped at.
constexpr uint32_t MIN_NOTE_NUMBER = 3;
constexpr uint32_t MAX_NOTE_NUMBER = 255;

GrammarCursor CursorOver(const char *text, size_t length) { return {text, text + length}; }

// Bytes of one field in the caller's structure.
uint32_t StructureWidth(const FieldToken &t) {
  if (t.type != '$') return NumericWidth(t.type);
  return t.fixed ? t.fixedLength : 4;
}

void SetPrefix(KeyDescriptor &d, uint8_t prefix) {
  d.position[0] = prefix;
  d.oldEntry[0] = prefix;
  d.newEntry[0] = prefix;
}

}  // namespace

int16_t MeasureKeyDefinitions(const char *text, uint32_t length, uint16_t *blankSize,
                              uint16_t *fieldCount, uint16_t *secondaryKeys) {
  if (text == nullptr) return KOR_BAD_FORMAT;
  GrammarCursor cursor = CursorOver(text, length);
  FieldToken t;
  uint64_t blank = 0, fields = 0, keys = 0;
  TokenStatus status;
  while ((status = NextField(cursor, t)) == TokenStatus::Field) {
    uint32_t width = t.type == '$' ? 2 : NumericWidth(t.type);
    blank += static_cast<uint64_t>(width) * t.count;
    fields += t.count;
    if (t.type == '$' && t.keyed) keys += t.count;
    // Past the limit nothing later can make the text valid again.
    if (blank > MAX_PACKED_LENGTH) return KOR_BAD_FORMAT;
  }
  if (status == TokenStatus::Error || blank == 0) return KOR_BAD_FORMAT;
  if (blankSize) *blankSize = static_cast<uint16_t>(blank);
  if (fieldCount) *fieldCount = static_cast<uint16_t>(fields);
  if (secondaryKeys) *secondaryKeys = static_cast<uint16_t>(keys);
  return KOR_OK;
}

namespace {

// The leading number of the note is the first-key record size before the
// keys raised it; the primary key length is 3 less. A number creation can
// never have written marks a damaged note, refused as a bad file rather
// than read as a key length below 0 or beyond what an entry's length byte
// can hold. *rest is what follows the number and its comma.
int16_t ReadNoteNumber(const char *noteText, uint32_t *number, const char **rest) {
  const char *p = noteText;
  *number = 0;
  while (*p >= '0' && *p <= '9') {
    if (*number <= MAX_NOTE_NUMBER) *number = *number * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (*number < MIN_NOTE_NUMBER || *number > MAX_NOTE_NUMBER) return KOR_BAD_FILE;
  if (*p != 0) ++p;  // the comma
  *rest = p;
  return KOR_OK;
}

// The definition text, upper-cased, into the layout (cut to its buffer).
size_t TakeDefinitionText(KeyLayout *layout, const char *text) {
  size_t length = std::strlen(text);
  if (length > sizeof layout->definitionText - 1) length = sizeof layout->definitionText - 1;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    layout->definitionText[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  std::memset(layout->definitionText + length, 0, sizeof layout->definitionText - length);
  layout->definitionLength = static_cast<uint16_t>(length);
  return length;
}

// What the walk over the fields finds: the next field and descriptor
// numbers, and the record's shape.
struct FieldWalk {
  uint32_t field = 1, descriptor = 1, blank = 0;
  uint16_t signature = 0, structure = 0;
  uint16_t variable = 0;
};

// Fills a descriptor for each keyed field of token t and maps its field
// number to it; KOR_BAD_FORMAT for a key the prefixes or the table cannot
// hold.
int16_t DescribeKeys(KeyLayout *layout, const FieldToken &t, uint32_t keys, KeyDescriptor *table,
                     FieldWalk *walk) {
  bool valid = t.fixed ? (t.keyLength == 0 && t.fixedLength != 0) : t.keyLength != 0;
  // Prefixes 0x60 + key number must stay below the primary prefix, and the
  // key map has 256 places.
  if (!valid || walk->field + t.count - 1 > MAX_KEYED_FIELD || walk->descriptor + t.count > keys + 1u) {
    return KOR_BAD_FORMAT;
  }
  for (uint32_t i = 0; i < t.count; ++i, ++walk->field, ++walk->descriptor) {
    KeyDescriptor &desc = table[walk->descriptor];
    desc.fieldNumber = static_cast<uint16_t>(walk->field);
    desc.maxKeyLength = t.fixed ? t.fixedLength : t.keyLength;
    desc.keyKind = t.fixed ? '*' : ' ';
    SetPrefix(desc, static_cast<uint8_t>(KEY_PREFIX_BASE + walk->field));
    layout->keyMap[walk->field] = static_cast<int8_t>(walk->descriptor);
  }
  return KOR_OK;
}

// Walks the definition text's fields: the secondary keys' descriptors, the
// key map and the record's shape.
int16_t WalkFields(KeyLayout *layout, size_t length, uint32_t keys, KeyDescriptor *table,
                   FieldWalk *walk) {
  GrammarCursor cursor = CursorOver(layout->definitionText, length);
  FieldToken t;
  TokenStatus status;
  while ((status = NextField(cursor, t)) == TokenStatus::Field) {
    uint8_t typeCode = static_cast<uint8_t>(t.type);
    for (uint32_t i = 0; i < t.count; ++i) {
      walk->signature = static_cast<uint16_t>(walk->signature * 2u + typeCode);
      walk->structure = static_cast<uint16_t>(walk->structure + StructureWidth(t));
    }
    if (t.type != '$') {
      // An X before a number field is dropped here; creation refuses it.
      walk->blank += NumericWidth(t.type) * t.count;
      walk->field += t.count;
      continue;
    }
    if (!t.fixed) walk->variable = 1;
    if (t.keyed) {
      if (int16_t error = DescribeKeys(layout, t, keys, table, walk); error != KOR_OK) return error;
    } else {
      walk->field += t.count;
    }
    walk->blank += 2 * t.count;
  }
  return status == TokenStatus::Error ? static_cast<int16_t>(KOR_BAD_FORMAT) : static_cast<int16_t>(KOR_OK);
}

}  // namespace

int16_t ParseKeyLayout(const char *noteText, KeyLayout *layout) {
  layout->keyMap[0] = 0;
  for (int k = 1; k < 256; ++k) layout->keyMap[k] = -1;
  if (noteText == nullptr) return KOR_BAD_FORMAT;
  uint32_t number = 0;
  const char *text = nullptr;
  if (int16_t e = ReadNoteNumber(noteText, &number, &text); e != KOR_OK) return e;
  const size_t length = TakeDefinitionText(layout, text);

  uint16_t blankSize = 0, fieldCount = 0, keys = 0;
  int16_t e = MeasureKeyDefinitions(layout->definitionText, static_cast<uint32_t>(length),
                                    &blankSize, &fieldCount, &keys);
  if (e != KOR_OK) return e;
  // Creation never stores more keys than this; a note with more is damaged
  // and is refused before its table is allocated.
  if (keys > MAX_SECONDARY_KEYS) return KOR_BAD_FORMAT;

  OwnedArray<KeyDescriptor> table;
  if (!table.Allocate(keys + 1u, Fill::kZero)) return KOR_OUT_OF_MEMORY;
  table[0].fieldNumber = 0;
  table[0].maxKeyLength = static_cast<uint16_t>(number - 3);
  table[0].keyKind = ' ';
  SetPrefix(table[0], PRIMARY_KEY_PREFIX);

  FieldWalk walk;
  if (int16_t error = WalkFields(layout, length, keys, table.get(), &walk); error != KOR_OK) {
    for (int k = 1; k < 256; ++k) layout->keyMap[k] = -1;
    return error;
  }

  layout->keyTable = std::move(table);
  layout->keyCount = static_cast<int16_t>(keys + 1);
  layout->blankRecordSize = static_cast<uint16_t>(walk.blank);
  layout->fieldCount = static_cast<uint16_t>(walk.field - 1);
  layout->layoutSignature = walk.signature;
  layout->structureSize = walk.structure;
  layout->hasVariableStrings = walk.variable;
  return KOR_OK;
}

int16_t ParseKeyDefinitions(DatasetControlBlock *block, const char *noteText) {
  KeyLayout layout{};
  int16_t result = ParseKeyLayout(noteText, &layout);
  if (result != KOR_OK) return result;
  // The layout and table of an earlier parse of this block are replaced.
  static_cast<KeyLayout &>(*block) = std::move(layout);
  return KOR_OK;
}

int16_t CheckKeyDefinitions(const char *text, size_t length, uint16_t firstKeyRecordSize,
                            uint16_t *firstKeyRecord) {
  uint32_t old = firstKeyRecordSize;
  uint32_t maxEntry = old + 2;
  uint64_t fields = 0, keys = 0, lastKeyed = 0;
  GrammarCursor cursor = CursorOver(text, length);
  FieldToken t;
  TokenStatus status;
  while ((status = NextField(cursor, t)) == TokenStatus::Field) {
    fields += t.count;
    if (t.keyed) {
      if (t.type != '$') return KOR_BAD_FORMAT;
      if (t.fixed) {
        if (t.keyLength != 0 || t.fixedLength == 0) return KOR_BAD_FORMAT;
        if (old + t.fixedLength + 2 > maxEntry) maxEntry = old + t.fixedLength + 2;
      } else {
        if (t.keyLength == 0) return KOR_BAD_FORMAT;
        if (old + t.keyLength + 2 > maxEntry) maxEntry = old + t.keyLength + 2;
      }
      keys += t.count;
      lastKeyed = fields;
    }
    if (fields > MAX_FIELDS) return KOR_BAD_FORMAT;
  }
  if (status == TokenStatus::Error) return KOR_BAD_FORMAT;
  if (maxEntry > MAX_FIRST_KEY_RECORD || lastKeyed > MAX_KEYED_FIELD ||
      keys > MAX_SECONDARY_KEYS || fields < 1) {
    return KOR_BAD_FORMAT;
  }
  // A record too long to pack is refused here as well, before the block or
  // the first-key file is changed.
  if (MeasureKeyDefinitions(text, static_cast<uint32_t>(length), nullptr, nullptr, nullptr) !=
      KOR_OK) {
    return KOR_BAD_FORMAT;
  }

  *firstKeyRecord = static_cast<uint16_t>(maxEntry);
  return KOR_OK;
}

int16_t ExtractSecondaryKeys(KeyDescriptor *table, int16_t keyCount, const uint8_t *record,
                             const char *text, KeyValues target) {
  size_t textLength = text == nullptr ? 0 : std::strlen(text);
  if (textLength == 0 || textLength >= 256) return KOR_BAD_FORMAT;
  if (record == nullptr) return ERR_NO_RECORD;

  // Offsets, not pointers, walk the record so that a length that runs past
  // its end is caught before anything is read there.
  int32_t remaining = Get16(record);
  const uint8_t *fieldsStart = record + 2;
  int32_t at = 0;
  int32_t d = 1;
  int32_t left = keyCount - 1;
  int16_t error = KOR_OK;
  GrammarCursor cursor = CursorOver(text, textLength);
  FieldToken t;
  TokenStatus status = TokenStatus::Field;
  while (error == KOR_OK && remaining > 0 && left > 0 &&
         (status = NextField(cursor, t)) == TokenStatus::Field) {
    if (t.type != '$') {
      int64_t skip = static_cast<int64_t>(NumericWidth(t.type)) * t.count;
      if (skip > remaining) {
        remaining = -1;
        break;
      }
      remaining -= static_cast<int32_t>(skip);
      at += static_cast<int32_t>(skip);
      continue;
    }
    for (uint32_t i = 0; i < t.count && error == KOR_OK && left > 0; ++i) {
      if (remaining < 2) {
        error = ERR_RECORD_OVERRUN;
        break;
      }
      int32_t l = Get16(fieldsStart + at);
      remaining -= 2;
      at += 2;
      if (t.keyed) {
        if (l >= 255) {
          error = KOR_INVALID_SECONDARY_KEY;
          break;
        }
        if (l > remaining) {
          error = ERR_RECORD_OVERRUN;
          break;
        }
        KeyDescriptor &desc = table[d];
        uint8_t *value = (target == KeyValues::kOld ? desc.oldEntry : desc.newEntry) + 1;
        std::memcpy(value, fieldsStart + at, static_cast<size_t>(l));
        value[l] = 0;
        NormalizeKey(value);
        if (target == KeyValues::kNew &&
            (l > desc.maxKeyLength ||
             std::strchr(reinterpret_cast<char *>(value), KEY_VALUE_SEPARATOR) != nullptr)) {
          error = KOR_INVALID_SECONDARY_KEY;
          break;
        }
        ++d;
        --left;
      }
      if (l > remaining) {
        remaining = -1;
        break;
      }
      remaining -= l;
      at += l;
    }
    if (remaining < 0) break;
  }
  if (error == KOR_OK && status == TokenStatus::Error) error = KOR_BAD_FORMAT;
  if (remaining < 0) return ERR_RECORD_OVERRUN;
  return error;
}

}  // namespace kor

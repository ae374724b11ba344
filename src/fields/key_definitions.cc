#include "fields/key_definitions.h"

#include <cstring>

#include "fields/grammar.h"
#include "format/key_text.h"
#include "format/layout.h"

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

Status MeasureKeyDefinitions(const char *text, uint32_t length, uint16_t *blankSize,
                             uint16_t *fieldCount, uint16_t *secondaryKeys) {
  if (text == nullptr) return Status::kBadFormat;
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
    if (blank > MAX_PACKED_LENGTH) return Status::kBadFormat;
  }
  if (status == TokenStatus::Error || blank == 0) return Status::kBadFormat;
  if (blankSize) *blankSize = static_cast<uint16_t>(blank);
  if (fieldCount) *fieldCount = static_cast<uint16_t>(fields);
  if (secondaryKeys) *secondaryKeys = static_cast<uint16_t>(keys);
  return Status::kOk;
}

namespace {

// The leading number of the note is the first-key record size before the
// keys raised it; the primary key length is 3 less. A number creation can
// never have written marks a damaged note, refused as a bad file rather
// than read as a key length below 0 or beyond what an entry's length byte
// can hold. *rest is what follows the number and its comma.
Status ReadNoteNumber(const char *noteText, uint32_t *number, const char **rest) {
  const char *p = noteText;
  *number = 0;
  while (*p >= '0' && *p <= '9') {
    if (*number <= MAX_NOTE_NUMBER) *number = *number * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (*number < MIN_NOTE_NUMBER || *number > MAX_NOTE_NUMBER) return Status::kBadFile;
  if (*p != 0) ++p;  // the comma
  *rest = p;
  return Status::kOk;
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
// number to it; kBadFormat for a key the prefixes or the table cannot
// hold.
Status DescribeKeys(KeyLayout *layout, const FieldToken &t, uint32_t keys, KeyDescriptor *table,
                    FieldWalk *walk) {
  bool valid = t.fixed ? (t.keyLength == 0 && t.fixedLength != 0) : t.keyLength != 0;
  // Prefixes 0x60 + key number must stay below the primary prefix, and the
  // key map has 256 places.
  if (!valid || walk->field + t.count - 1 > MAX_KEYED_FIELD || walk->descriptor + t.count > keys + 1u) {
    return Status::kBadFormat;
  }
  for (uint32_t i = 0; i < t.count; ++i, ++walk->field, ++walk->descriptor) {
    KeyDescriptor &desc = table[walk->descriptor];
    desc.fieldNumber = static_cast<uint16_t>(walk->field);
    desc.maxKeyLength = t.fixed ? t.fixedLength : t.keyLength;
    desc.keyKind = t.fixed ? '*' : ' ';
    SetPrefix(desc, static_cast<uint8_t>(KEY_PREFIX_BASE + walk->field));
    layout->keyMap[walk->field] = static_cast<int8_t>(walk->descriptor);
  }
  return Status::kOk;
}

// Walks the definition text's fields: the secondary keys' descriptors, the
// key map and the record's shape.
Status WalkFields(KeyLayout *layout, size_t length, uint32_t keys, KeyDescriptor *table,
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
      if (Status code = DescribeKeys(layout, t, keys, table, walk); Failed(code)) return code;
    } else {
      walk->field += t.count;
    }
    walk->blank += 2 * t.count;
  }
  return status == TokenStatus::Error ? Status::kBadFormat : Status::kOk;
}

}  // namespace

Status ParseKeyLayout(const char *noteText, KeyLayout *layout) {
  layout->keyMap[0] = 0;
  for (int k = 1; k < 256; ++k) layout->keyMap[k] = -1;
  if (noteText == nullptr) return Status::kBadFormat;
  uint32_t number = 0;
  const char *text = nullptr;
  if (Status code = ReadNoteNumber(noteText, &number, &text); Failed(code)) return code;
  const size_t length = TakeDefinitionText(layout, text);

  uint16_t blankSize = 0, fieldCount = 0, keys = 0;
  if (Status code = MeasureKeyDefinitions(layout->definitionText, static_cast<uint32_t>(length),
                                          &blankSize, &fieldCount, &keys);
      Failed(code)) {
    return code;
  }
  // Creation never stores more keys than this; a note with more is damaged
  // and is refused before its table is allocated.
  if (keys > MAX_SECONDARY_KEYS) return Status::kBadFormat;

  OwnedArray<KeyDescriptor> table;
  if (!table.Allocate(keys + 1u, Fill::kZero)) return Status::kOutOfMemory;
  table[0].fieldNumber = 0;
  table[0].maxKeyLength = static_cast<uint16_t>(number - 3);
  table[0].keyKind = ' ';
  SetPrefix(table[0], PRIMARY_KEY_PREFIX);

  FieldWalk walk;
  if (Status code = WalkFields(layout, length, keys, table.get(), &walk); Failed(code)) {
    for (int k = 1; k < 256; ++k) layout->keyMap[k] = -1;
    return code;
  }

  layout->keyTable = std::move(table);
  layout->keyCount = static_cast<int16_t>(keys + 1);
  layout->blankRecordSize = static_cast<uint16_t>(walk.blank);
  layout->fieldCount = static_cast<uint16_t>(walk.field - 1);
  layout->layoutSignature = walk.signature;
  layout->structureSize = walk.structure;
  layout->hasVariableStrings = walk.variable;
  return Status::kOk;
}

Status ParseKeyDefinitions(KeyLayout *layout, const char *noteText) {
  KeyLayout parsed{};
  if (Status code = ParseKeyLayout(noteText, &parsed); Failed(code)) return code;
  // The layout and table of an earlier parse are replaced.
  *layout = std::move(parsed);
  return Status::kOk;
}

Status CheckKeyDefinitions(const char *text, size_t length, uint16_t firstKeyRecordSize,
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
      if (t.type != '$') return Status::kBadFormat;
      if (t.fixed) {
        if (t.keyLength != 0 || t.fixedLength == 0) return Status::kBadFormat;
        if (old + t.fixedLength + 2 > maxEntry) maxEntry = old + t.fixedLength + 2;
      } else {
        if (t.keyLength == 0) return Status::kBadFormat;
        if (old + t.keyLength + 2 > maxEntry) maxEntry = old + t.keyLength + 2;
      }
      keys += t.count;
      lastKeyed = fields;
    }
    if (fields > MAX_FIELDS) return Status::kBadFormat;
  }
  if (status == TokenStatus::Error) return Status::kBadFormat;
  if (maxEntry > MAX_FIRST_KEY_RECORD || lastKeyed > MAX_KEYED_FIELD ||
      keys > MAX_SECONDARY_KEYS || fields < 1) {
    return Status::kBadFormat;
  }
  // A record too long to pack is refused here as well, before the block or
  // the first-key file is changed.
  if (Failed(MeasureKeyDefinitions(text, static_cast<uint32_t>(length), nullptr, nullptr, nullptr))) {
    return Status::kBadFormat;
  }

  *firstKeyRecord = static_cast<uint16_t>(maxEntry);
  return Status::kOk;
}

namespace {

// A walk over a packed record's fields by offsets, not pointers, so that a
// length that runs past its end is caught before anything is read there.
struct Extraction {
  const uint8_t *fields;
  int32_t remaining;  // bytes not yet walked; -1 once a field ran past them
  int32_t at;
  KeyDescriptor *table;
  int32_t descriptor;  // the next keyed field's
  int32_t left;        // keyed fields still to take
  KeyValues target;

  // False, marking the overrun, when fewer than bytes are left.
  bool Skip(int64_t bytes) {
    if (bytes > remaining) {
      remaining = -1;
      return false;
    }
    remaining -= static_cast<int32_t>(bytes);
    at += static_cast<int32_t>(bytes);
    return true;
  }
};

// One keyed value of length bytes, normalised into its descriptor; a value
// being written must also keep to the key's limits.
Status TakeKeyValue(Extraction &x, int32_t length) {
  KeyDescriptor &desc = x.table[x.descriptor];
  uint8_t *value = (x.target == KeyValues::kOld ? desc.oldEntry : desc.newEntry) + 1;
  std::memcpy(value, x.fields + x.at, static_cast<size_t>(length));
  value[length] = 0;
  NormalizeKey(value);
  if (x.target == KeyValues::kNew &&
      (length > desc.maxKeyLength ||
       std::strchr(reinterpret_cast<char *>(value), KEY_VALUE_SEPARATOR) != nullptr)) {
    return Status::kInvalidSecondaryKey;
  }
  ++x.descriptor;
  --x.left;
  return Status::kOk;
}

// The strings of token t: each one's length word, then its bytes, taken as
// a key value when the token is keyed. An overrun of an unkeyed string is
// left marked in the walk.
Status TakeStrings(Extraction &x, const FieldToken &t) {
  for (uint32_t i = 0; i < t.count && x.left > 0; ++i) {
    if (x.remaining < 2) return Status::kRecordOverrun;
    const int32_t length = Get16(x.fields + x.at);
    x.remaining -= 2;
    x.at += 2;
    if (t.keyed) {
      if (length >= 255) return Status::kInvalidSecondaryKey;
      if (length > x.remaining) return Status::kRecordOverrun;
      if (Status code = TakeKeyValue(x, length); Failed(code)) return code;
    }
    if (!x.Skip(length)) break;
  }
  return Status::kOk;
}

}  // namespace

Status ExtractSecondaryKeys(KeyDescriptor *table, int16_t keyCount, const uint8_t *record,
                            const char *text, KeyValues target) {
  size_t textLength = text == nullptr ? 0 : std::strlen(text);
  if (textLength == 0 || textLength >= 256) return Status::kBadFormat;
  if (record == nullptr) return Status::kNoRecord;

  Extraction x{record + 2, Get16(record), 0, table, 1, keyCount - 1, target};
  GrammarCursor cursor = CursorOver(text, textLength);
  FieldToken t;
  while (x.remaining > 0 && x.left > 0) {
    const TokenStatus status = NextField(cursor, t);
    if (status == TokenStatus::Error) return Status::kBadFormat;
    if (status == TokenStatus::End) break;
    if (t.type != '$') {
      (void)x.Skip(static_cast<int64_t>(NumericWidth(t.type)) * t.count);
    } else if (Status code = TakeStrings(x, t); Failed(code)) {
      return code;
    }
  }
  return x.remaining < 0 ? Status::kRecordOverrun : Status::kOk;
}

}  // namespace kor

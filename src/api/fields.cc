// The exports that read and write one field of a packed record, and that
// pack a caller's structure into a String and back.
#include "korbase.h"

#include "api/open_table.h"
#include "format/layout.h"
#include "format/string_args.h"
#include "platform/platform.h"
#include "records/field_access.h"
#include "records/packing.h"

using namespace kor;

namespace {

// Exactly one source of the field layout: a listed handle with no text, or
// handle 0 with a text. A missing handle variable counts as handle 0. The
// dataset stays taken while the work reads its definitions.
template <typename Work>
int16_t WithDefinitions(const KorHandle *handle, const KorStr *definitions, Work work) {
  bool haveHandle = handle != nullptr && *handle != 0;
  if (haveHandle == (InputLength(definitions) != 0)) return KOR_BAD_PARAMETER_VALUE;
  if (!haveHandle) {
    const auto *text = reinterpret_cast<const char *>(plat::StrBytes(*definitions));
    return Code(work(FieldDefinitions{text, InputLength(definitions), nullptr}));
  }
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(work(DefinitionsOf(*use.block())));
}

// Only the first byte of the field description is compared; an empty one
// matches no field.
char FieldType(const KorStr *description) {
  if (InputLength(description) == 0) return 0;
  return static_cast<char>(plat::StrBytes(*description)[0]);
}

// The longest format a caller may give, with its zero byte.
constexpr size_t FORMAT_BUFFER = 256;

// Copies a format argument into buffer, zero-ended; false when it is
// missing, empty, or too long for the buffer.
bool TakeFormat(const KorStr *format, char (&buffer)[FORMAT_BUFFER]) {
  uint32_t length = InputLength(format);
  if (length == 0 || length >= FORMAT_BUFFER) return false;
  return CopyInput(format, buffer, sizeof buffer);
}

}  // namespace

int16_t KOR_API KorFetchField(KorHandle *handle, KorStr *definitions, KorStr *record,
                              int16_t *fieldNumber, KorStr *fieldType, void *value) {
  if (value == nullptr || fieldNumber == nullptr) return KOR_BAD_PARAMETER_VALUE;
  return WithDefinitions(handle, definitions, [&](const FieldDefinitions &defs) {
    return FetchField(defs, record, *fieldNumber, FieldType(fieldType), value);
  });
}

int16_t KOR_API KorStoreField(KorHandle *handle, KorStr *definitions, KorStr *record,
                              int16_t *fieldNumber, KorStr *fieldType, void *value) {
  if (value == nullptr || fieldNumber == nullptr || record == nullptr) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  return WithDefinitions(handle, definitions, [&](const FieldDefinitions &defs) {
    return StoreField(defs, record, *fieldNumber, FieldType(fieldType), value);
  });
}

int16_t KOR_API KorEncode(void *values, KorStr *format, KorStr *encoded) {
  char text[FORMAT_BUFFER];
  if (!TakeFormat(format, text)) return KOR_BAD_FORMAT;
  OwnedBytes record;
  const Status packed = PackRecord(values, text, &record);
  if (Failed(packed) || record.empty()) return Code(packed);
  return Code(SetOutput(encoded, record.get() + 2, Get16(record.get())));
}

int16_t KOR_API KorDecode(KorStr *encoded, KorStr *format, void *values) {
  char text[FORMAT_BUFFER];
  if (!TakeFormat(format, text)) return KOR_BAD_FORMAT;
  const uint32_t length = InputLength(encoded);
  const uint8_t *bytes = length > 0 ? plat::StrBytes(*encoded) : nullptr;
  return Code(DecodeValues(bytes, length, text, values));
}

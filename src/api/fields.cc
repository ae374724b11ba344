// The exports that read and write one field of a packed record, and that
// pack a caller's structure into a String and back.
#include "api/open_table.h"
#include "format/string_args.h"
#include "korbase.h"
#include "records/records.h"

using namespace kor;

namespace {

// Exactly one source of the field layout: a listed handle with no text, or
// handle 0 with a text. A missing handle variable counts as handle 0. The
// dataset stays taken while the work reads its definitions.
template <typename Work>
int16_t WithDefinitions(const KorHandle *handle, const KorStr *definitions, Work work) {
  bool haveHandle = handle != nullptr && *handle != 0;
  if (haveHandle == (InputLength(definitions) != 0)) return KOR_BAD_PARAMETER_VALUE;
  if (!haveHandle) return work(nullptr);
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return work(use.block());
}

}  // namespace

int16_t KOR_API KorFetchField(KorHandle *handle, KorStr *definitions, KorStr *record,
                              int16_t *fieldNumber, KorStr *fieldType, void *value) {
  if (value == nullptr || fieldNumber == nullptr) return KOR_BAD_PARAMETER_VALUE;
  return WithDefinitions(handle, definitions, [&](DatasetControlBlock *block) {
    return RunFetchField(block, definitions, record, fieldNumber, fieldType, value);
  });
}

int16_t KOR_API KorStoreField(KorHandle *handle, KorStr *definitions, KorStr *record,
                              int16_t *fieldNumber, KorStr *fieldType, void *value) {
  if (value == nullptr || fieldNumber == nullptr || record == nullptr) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  return WithDefinitions(handle, definitions, [&](DatasetControlBlock *block) {
    return RunStoreField(block, definitions, record, fieldNumber, fieldType, value);
  });
}

int16_t KOR_API KorEncode(void *values, KorStr *format, KorStr *encoded) {
  return RunEncode(values, format, encoded);
}

int16_t KOR_API KorDecode(KorStr *encoded, KorStr *format, void *values) {
  return RunDecode(encoded, format, values);
}

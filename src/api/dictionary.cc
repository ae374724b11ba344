// The dictionary exports.
#include "api/open_table.h"
#include "dictionary/dictionary.h"
#include "korbase.h"

using namespace kor;

int16_t KOR_API KorWriteDict(KorHandle *handle, KorStr *name, KorStr *text) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunWriteDict(use.block(), name, text));
}

int16_t KOR_API KorReadDict(KorHandle *handle, KorStr *name, KorStr *text, int16_t *options) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  // A missing argument is refused once the handle has been checked, with
  // the write-back that every read owes the caller.
  std::optional<DictRead> request;
  if (name != nullptr && text != nullptr && options != nullptr) {
    request = DecodeDictOptions(static_cast<uint16_t>(*options));
  }
  return Code(RunReadDict(use.block(), name, text, request));
}

int16_t KOR_API KorDeleteDict(KorHandle *handle, KorStr *name) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunDeleteDict(use.block(), name));
}

int16_t KOR_API KorSetDictBof(KorHandle *handle) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunSetDictBof(use.block()));
}

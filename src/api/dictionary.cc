// The dictionary exports.
#include "api/open_table.h"
#include "dictionary/dictionary.h"
#include "korbase.h"

using namespace kor;

int16_t KOR_API KorWriteDict(KorHandle *handle, KorStr *name, KorStr *text) {
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunWriteDict(use.block(), name, text);
}

int16_t KOR_API KorReadDict(KorHandle *handle, KorStr *name, KorStr *text, int16_t *options) {
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunReadDict(use.block(), name, text, options);
}

int16_t KOR_API KorDeleteDict(KorHandle *handle, KorStr *name) {
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunDeleteDict(use.block(), name);
}

int16_t KOR_API KorSetDictBof(KorHandle *handle) {
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunSetDictBof(use.block());
}

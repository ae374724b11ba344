// The notes exports.
#include "api/open_table.h"
#include "korbase.h"
#include "notes/notes.h"

using namespace kor;

int16_t KOR_API KorWriteNote(KorHandle *handle, KorStr *name, KorStr *text) {
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunWriteNote(use.block(), name, text);
}

int16_t KOR_API KorReadNote(KorHandle *handle, KorStr *name, KorStr *text) {
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunReadNote(use.block(), name, text);
}

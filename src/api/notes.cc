// The notes exports.
#include "api/open_table.h"
#include "korbase.h"
#include "notes/notes.h"

using namespace kor;

int16_t KOR_API KorWriteNote(KorHandle *handle, KorStr *name, KorStr *text) {
  // The use lasts until return, so another thread's export on this handle gets kBusy.
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunWriteNote(use.block(), name, text));
}

int16_t KOR_API KorReadNote(KorHandle *handle, KorStr *name, KorStr *text) {
  DatasetUse use = UseDataset(handle);
  // A null, zero or unlisted handle ends here, before name or text is touched.
  if (!use) return Code(use.status());
  return Code(RunReadNote(use.block(), name, text));
}

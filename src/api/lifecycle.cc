// The lifecycle exports: creating, opening, closing and killing a dataset.
#include "api/open_table.h"
#include "dataset/lifecycle.h"
#include "index/sync.h"
#include "korbase.h"

using namespace kor;

int16_t KOR_API KorCreate(KorStr *name, int16_t *keyLength, int16_t *groupSize,
                          int16_t *initialGroups, int16_t *createOptions, KorStr *definitions) {
  return Code(RunCreate(name, keyLength, groupSize, initialGroups, createOptions, definitions));
}

int16_t KOR_API KorOpen(KorStr *name, int16_t *cacheKilobytes, int16_t *mode, KorHandle *handle) {
  DatasetControlBlock *block = nullptr;
  if (Status opened = RunOpen(name, cacheKilobytes, mode, handle, &block); Failed(opened)) {
    return Code(opened);
  }
  // A full table of open datasets: the open is undone, so that no dataset
  // stays open without a handle the caller could close. Listed in use by
  // this thread until the open returns.
  DatasetUse use = ListUsedDataset(block);
  if (!use) {
    (void)CloseDataset(block);
    return KOR_NO_ROOM;
  }
  *handle = HandleOf(block);
  (void)WriteBack(block, WriteBackScope::kDue);
  return KOR_OK;
}

int16_t KOR_API KorClose(KorHandle *handle) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  DatasetControlBlock *block = use.block();
  if (block->longOperation != nullptr) {
    *block->longOperation = LONG_OP_CLOSE;
    return KOR_OK;
  }
  return Code(CloseUsedDataset(use));
}

int16_t KOR_API KorKill(KorStr *name) { return Code(RunKill(name)); }

// The lock exports: advisory key locks, and (Linux's own) a dataset's map
// lock held across calls.
#include "api/call_frame.h"
#include "api/open_table.h"
#include "dataset/dataset.h"
#include "files/key_lock.h"
#include "files/map_lock.h"
#include "korbase.h"

using namespace kor;

int16_t KOR_API KorLock(KorHandle *handle, KorStr *key) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunLock(use.block(), key));
}

int16_t KOR_API KorUnlock(KorHandle *handle, KorStr *key) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunUnlock(use.block(), key));
}

int32_t KOR_API KorHash(KorHandle *handle, KorStr *key) {
  // An unlisted handle still hashes, as for a lock file with full offsets.
  // A handle that another thread is using hashes as its dataset does: the
  // flag is set at open and only read here.
  return RunHash(ListedShortLockOffsets(handle) != 0 ? LockOffsets::kShort : LockOffsets::kFull, key);
}

// KorHoldMapLock: a dataset's map lock held across calls, so that a caller
// can copy the dataset's files while no other process changes them. Every
// writer in a shared mode takes the map lock for the whole of a change and
// writes the change to the files before it releases the lock, so the files
// read while the lock is held show each change whole or not at all.
// The Windows DLL keeps exactly its export table; this call is Linux's own.
#ifndef _WIN32
int16_t KOR_API KorHoldMapLock(KorHandle *handle, int16_t *hold) {
  DatasetControlBlock *block = ListedBlock(handle);
  if (block == nullptr) return KOR_BAD_DATASET_NUMBER;
  if (hold == nullptr) return KOR_BAD_PARAMETER_VALUE;
  if (block->longOperation != nullptr) return KOR_BUSY;
  // Outside the shared modes no other process can change the files.
  if (block->sharedMode == 0) return KOR_OK;
  return Code(*hold != 0 ? SetMapLock(block, 0) : ClearMapLock(block, 0));
}
#endif

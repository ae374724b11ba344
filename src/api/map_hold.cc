// KorHoldMapLock: a dataset's map lock held across calls, so that a caller
// can copy the dataset's files while no other process changes them. Every
// writer in a shared mode takes the map lock for the whole of a change and
// writes the change to the files before it releases the lock, so the files
// read while the lock is held show each change whole or not at all.
#include "api/call_frame.h"
#include "korbase.h"
#include "files/map_lock.h"
#include "dataset/dataset.h"

// The Windows DLL keeps exactly its export table; this call is Linux's own.
#ifndef _WIN32
int16_t KOR_API KorHoldMapLock(KorHandle *handle, int16_t *hold) {
  using namespace kor;
  DatasetControlBlock *block = ListedBlock(handle);
  if (block == nullptr) return KOR_BAD_DATASET_NUMBER;
  if (hold == nullptr) return KOR_BAD_PARAMETER_VALUE;
  if (block->longOperation != nullptr) return KOR_BUSY;
  // Outside the shared modes no other process can change the files.
  if (block->sharedMode == 0) return KOR_OK;
  return *hold != 0 ? SetMapLock(block, 0) : ClearMapLock(block, 0);
}
#endif

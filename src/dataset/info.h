// What KorInfo and KorFlush do on a dataset the calling thread has taken:
// reporting its geometry, counts and definitions, and writing an exclusively
// opened dataset's buffers to its files.
#pragma once

#include "dataset/dataset.h"
#include "korbase.h"

namespace kor {

// Fills the caller's record from a header copy that is current, then owes
// the caller the write-back of every export.
Status RunInfo(DatasetControlBlock *block, KorDatasetInfo *info);
// kBusy during a long operation, kAccessDenied for a read-only open; in a
// shared mode there is nothing to write.
Status RunFlush(DatasetControlBlock *block);

}  // namespace kor

// Header synchronisation between processes: the refresh from the map file,
// the write-back to it, and making an open dataset's files and tables ready.
#pragma once

#include "store/dataset.h"

namespace kor {

int16_t RefreshHeader(DatasetControlBlock *block);
int16_t WriteBack(DatasetControlBlock *block, int forced);
// What every operation that must see and change the dataset as one does
// first in a shared mode: takes the map lock and, holding it, refreshes the
// header. *locked tells whether the lock was taken (so that the caller
// releases exactly that); outside the shared modes nothing is done.
int16_t LockAndRefresh(DatasetControlBlock *block, bool *locked);
// The block when its files are open and its tables loaded; nullptr (with the
// reason in lastStatus) otherwise.
DatasetControlBlock *EnsureDatasetReady(DatasetControlBlock *block);
// Writes the header copy and the group table to the map file in one write,
// so that a failure cannot leave one new beside the other old. 0 or
// KOR_DISK_ERROR.
int16_t WriteHeaderAndTable(DatasetControlBlock *block);
// The same, but the header alone when the table is known to be on disk as
// it is in memory.
int16_t WriteHeaderOrBoth(DatasetControlBlock *block);

}  // namespace kor

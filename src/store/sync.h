// Header synchronisation between processes: the refresh from the map file,
// the write-back to it, and making an open dataset's files and tables ready.
#pragma once

#include "store/dataset.h"

namespace kor {

int16_t RefreshHeader(DatasetControlBlock *block);
int16_t WriteBack(DatasetControlBlock *block, int forced);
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

// This open's copy of the header and group table: the refresh from the map
// file, the write-back to it, and making an open dataset's files and tables
// ready. Where each sits in the sharing protocol: dataset/sharing.h.
#pragma once

#include "files/map_lock.h"
#include "format/status.h"
#include "index/index_state.h"

namespace kor {

Status RefreshHeader(IndexState *block);
// How much a write-back writes. kDue: only what cannot wait, a record split
// over groups and, unless the table on disk is current outside the shared
// modes, a changed header; kAll: the buffered group and the header too, and
// it ends the change (its journal is committed, or in a shared mode a
// failure takes the change back), as at the end of a change under the map
// lock, a flush or a close.
enum class WriteBackScope { kDue, kAll };
Status WriteBack(IndexState *block, WriteBackScope scope);
// After a change in a shared mode failed part-way: its writes are taken
// back from the journal and the block's copy is read again from the files,
// so that the files and the copy both stand as before the change.
Status UndoFailedChange(IndexState *block);
// What every operation that must see and change the dataset as one does
// first in a shared mode: takes the map lock and, holding it, refreshes the
// header. The lock is taken through the caller's hold, which releases
// exactly what was taken; outside the shared modes nothing is done.
Status LockAndRefresh(IndexState *block, MapLockHold *lock);
// The same for an operation that changes the dataset, which also makes sure
// that the lock file it locked is still the one the dataset's name points
// to: one that was deleted or replaced while the dataset was open excludes
// nobody (another process may lock a new file of that name), so the change
// is refused with KOR_ACCESS_DENIED, and the lock released, until the
// dataset is opened again.
Status LockForChange(IndexState *block, MapLockHold *lock);
// The frame of an operation that reads the dataset as one: the map lock
// and a refresh in a shared mode, then the work, then the release. The
// caller's write-back comes after it, so that the lock is given back first.
template <typename Work>
Status ReadUnderMapLock(IndexState *block, Work work) {
  MapLockHold lock(block);
  Status result = LockAndRefresh(block, &lock);
  if (Ok(result)) result = work();
  return result;
}
// kOk when the block's files are open and its tables loaded (opening and
// loading what is missing); otherwise why not (KOR_NOT_READY's 888 when no
// step gave a reason), with the files closed and the tables released.
Status EnsureDatasetReady(IndexState *block);
// Writes the header copy and the group table to the map file in one write,
// so that a failure cannot leave one new beside the other old. kOk or
// kDiskError.
Status WriteHeaderAndTable(IndexState *block);
// The same, but the header alone when the table is known to be on disk as
// it is in memory.
Status WriteHeaderOrBoth(IndexState *block);

}  // namespace kor

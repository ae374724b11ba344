// This open's copy of the header and the group table: read again when the
// change counters show other processes' changes, and written back before
// the map lock is released. The protocol is told in dataset/sharing.h.
#include "index/sync.h"

#include <cassert>
#include <cstring>

#include "files/counters.h"
#include "files/files.h"
#include "files/group_cache.h"
#include "files/journal.h"
#include "files/map_lock.h"
#include "index/cache.h"
#include "index/first_keys.h"
#include "index/group.h"

namespace kor {
namespace {

uint32_t TableEntries(const MapHeader &header) {
  return static_cast<uint32_t>(header.groupCount) + header.spareGroups;
}

bool IsOpen(FileHandle file) { return file > 0; }

void CloseAtEnd(FileHandle *file) {
  if (!IsOpen(*file)) return;
  SeekData(*file, 0, 2);
  CloseDataFile(*file);
  *file = 0;
}

// Whether a re-read of the header reads the table too: always, or only
// when the table held cannot be kept beside the new header.
enum class TableReread { kIfLengthMoved, kAlways };

// Reads the header and the table that follows it, and takes them only when
// both were read whole: a failure leaves the copy as it was.
Status RereadHeader(IndexState *block, TableReread reread) {
  MapHeader fresh;
  if (!ReadAt(block->mapFile, 0, &fresh, MAP_HEADER_SIZE)) return Status::kDiskError;
  NoteMapHeaderRead(block, &fresh);
  // A table whose length moved cannot be kept, whatever the counters say.
  const bool withTable = reread == TableReread::kAlways || TableEntries(fresh) != TableEntries(block->header) ||
                         block->groupTable.empty();
  OwnedArray<uint32_t> table;
  if (withTable) {
    const uint32_t entries = TableEntries(fresh);
    // At least one entry, so that the table is never an empty allocation
    // that a group number could index past.
    // The read fills every entry, or the table is not taken.
    const Fill fill = entries > 0 ? Fill::kAsIs : Fill::kZero;
    if (!table.Allocate(entries ? entries : 1, fill)) return Status::kOutOfMemory;
    if (entries > 0 && !ReadAt(block->mapFile, MAP_HEADER_SIZE, table.get(), entries * 4u)) {
      return Status::kDiskError;
    }
  }
  const uint32_t oldGroups = block->header.groupCount;
  std::memcpy(&block->header, &fresh, MAP_HEADER_SIZE);
  // The buffered group may be another process's old version of it. Any
  // unsaved change of ours to it was made against the state just replaced,
  // so it cannot be written over the new one.
  block->cursor.DropGroup();
  block->groupDirty = 0;
  block->firstKeyChanged = 0;
  if (withTable) {
    NoteTableReread(block, block->groupTable.get(), oldGroups, table.get());
    block->groupTable = std::move(table);
    block->tableDirty = 0;
    block->tableEntriesOnDisk = TableEntries(fresh);
    CacheFree(block);
  }
  return Status::kOk;
}

}  // namespace

namespace {

Status WriteBoth(IndexState *block) {
  const uint32_t tableBytes = TableEntries(block->header) * 4u;
  const uint32_t total = static_cast<uint32_t>(MAP_HEADER_SIZE) + tableBytes;
  if (block->groupTable.empty() && tableBytes > 0) return Status::kDiskError;
  // One write for both, so that a failure cannot leave a new header beside
  // an old table (or the reverse) in the map file.
  OwnedBytes both;
  if (both.Allocate(total, Fill::kAsIs)) {
    std::memcpy(both.get(), &block->header, MAP_HEADER_SIZE);
    if (tableBytes > 0) std::memcpy(both.get() + MAP_HEADER_SIZE, block->groupTable.get(), tableBytes);
    return JournaledWrite(block, block->header, KIND_MAP, 0, both.get(), total) ? Status::kOk : Status::kDiskError;
  }
  if (!JournaledWrite(block, block->header, KIND_MAP, 0, &block->header, MAP_HEADER_SIZE)) return Status::kDiskError;
  if (tableBytes > 0 && !JournaledWrite(block, block->header, KIND_MAP, MAP_HEADER_SIZE, block->groupTable.get(), tableBytes)) {
    return Status::kDiskError;
  }
  return Status::kOk;
}

}  // namespace

Status WriteHeaderAndTable(IndexState *block) {
  const Status result = WriteBoth(block);
  // After a failure the map file may hold part of either: unknown.
  block->tableDirty = Ok(result) ? 0 : 1;
  block->tableEntriesOnDisk = Ok(result) ? TableEntries(block->header) : 0;
  return result;
}

Status WriteHeaderOrBoth(IndexState *block) {
  // Most changes leave the table as it is (splits and removals write it
  // themselves): then the header alone is written, not the whole table.
  const uint32_t entries = TableEntries(block->header);
  if (block->tableDirty || entries == 0 || entries != block->tableEntriesOnDisk) {
    return WriteHeaderAndTable(block);
  }
  return JournaledWrite(block, block->header, KIND_MAP, 0, &block->header, MAP_HEADER_SIZE) ? Status::kOk : Status::kDiskError;
}

namespace {

// In mode 1 no other process reads the map file while it is open, so a
// header whose table on disk is current waits for the forced write-back of
// a flush or the close, as the buffered group does. Splits and removals
// still write the header and table at once, so that the table on disk
// always names the groups written.
bool HeaderCanWait(const IndexState *block) {
  const uint32_t entries = TableEntries(block->header);
  return !block->sharedMode && !block->tableDirty && entries != 0 &&
         entries == block->tableEntriesOnDisk;
}

}  // namespace

Status RefreshHeader(IndexState *block) {
  // Outside the shared modes no other process can write the files, so the
  // counters on disk can only differ by this process's own change that is
  // not written yet (a raised changeCount of a refused store, for one); a
  // re-read would throw it away together with a dirty buffered group, and
  // even reading the counters would cost a read at every step of a walk.
  if (!block->sharedMode) return Status::kOk;
  uint8_t counters[COUNTERS_SIZE];
  if (!ReadCounters(block, counters)) return Status::kDiskError;
  const bool changed = Get32(counters) != block->header.changeCount;
  const bool restructured = Get32(counters + 4) != block->header.structureCount;
  if (!changed && !restructured && !JournalStale(block)) {
    block->publishedChangeCount = Get32(counters);
    return Status::kOk;
  }
  NoteCountersMoved(block);

  // A writer publishes its raised changeCount before its first group write
  // and holds the map lock until its header is written; moved counters can
  // therefore mean a change half done. A reader without the lock re-reads
  // under it, whichever counter moved, so that what it takes is whole.
  MapLockHold lock(block);
  if (block->lockOnRefresh) {
    if (Status r = lock.Take(); Failed(r)) return r;
  }
  // Under the lock (taken here or held by the caller) a valid journal is a
  // change whose writer died holding the lock: it is undone first, and the
  // counters it raises make the table be read again too.
  bool rolledBack = false;
  Status result = RecoverJournal(block, &rolledBack);
  if (Failed(result)) return result;
  // The header read now is the one the table on disk belongs to: its
  // structureCount decides whether the table is read with it.
  const uint32_t knownStructure = block->header.structureCount;
  result = RereadHeader(block, restructured || rolledBack ? TableReread::kAlways : TableReread::kIfLengthMoved);
  if (Ok(result) && !restructured && block->header.structureCount != knownStructure) {
    result = RereadHeader(block, TableReread::kAlways);
    // Forget the new structure counter when the table could not be read,
    // so that the next refresh tries again instead of keeping the old
    // table for good.
    if (Failed(result)) block->header.structureCount = knownStructure;
  }
  if (Ok(result)) block->publishedChangeCount = block->header.changeCount;
  // Refreshed, the copy holds the counters as published (dataset/sharing.h).
  assert(Failed(result) || block->publishedChangeCount == block->header.changeCount);
  return result;
}

Status LockAndRefresh(IndexState *block, MapLockHold *lock) {
  if (!block->sharedMode) return Status::kOk;
  if (Status result = lock->Take(); Failed(result)) return result;
  return RefreshHeader(block);
}

Status LockForChange(IndexState *block, MapLockHold *lock) {
  const Status result = LockAndRefresh(block, lock);
  if (!lock->held()) return result;
  // The lock file's name is the data file's with the kind letter, its last
  // byte, changed (the prefix before it is the set's own).
  char lockPath[PATH_BUFFER];
  std::memcpy(lockPath, block->dataPath, PATH_BUFFER);
  const size_t length = strnlen(lockPath, PATH_BUFFER - 1);
  if (length > 0) lockPath[length - 1] = 'l';
  if (length > 0 && !plat::IsFileAtPath(block->lockFile, lockPath)) {
    (void)lock->Release();
    return Status::kAccessDenied;
  }
  return result;
}

namespace {

Status WriteBuffers(IndexState *block, WriteBackScope scope) {
  const bool forced = scope == WriteBackScope::kAll;
  if (forced && Failed(EnsureDatasetReady(block))) return Status::kBadDatasetNumber;
  Status result = Status::kOk;
  if (!block->groupBuffer.empty() && (forced || block->recordSplit)) {
    if (!IsOpen(block->dataFile)) {
      result = Status::kDiskError;
    } else if (block->groupDirty) {
      result = block->writable ? WriteGroup(block, CacheShift::kNone) : Status::kAccessDenied;
    }
    block->recordSplit = 0;
  }
  if (!IsOpen(block->mapFile)) return Status::kDiskError;
  if (!block->headerDirty) return result;
  if (!block->writable) return Status::kAccessDenied;
  if (!forced && HeaderCanWait(block)) return result;
  if (Failed(WriteHeaderOrBoth(block))) return Status::kDiskError;
  block->headerDirty = 0;
  return result;
}

}  // namespace

Status UndoFailedChange(IndexState *block) {
  if (!block->sharedMode || !JournalActive(block)) return Status::kOk;
  const Status result = JournalRollBackChange(block);
  block->headerDirty = 0;
  block->recordSplit = 0;
  const Status reread = RereadHeader(block, TableReread::kAlways);
  DropFirstKeyImage(block);
  block->cursor.Pend();
  if (Ok(reread)) block->publishedChangeCount = block->header.changeCount;
  return FirstFailure(result, reread);
}

Status WriteBack(IndexState *block, WriteBackScope scope) {
  if (block == nullptr) return Status::kBadDatasetNumber;
  const bool forced = scope == WriteBackScope::kAll;
  Status result = WriteBuffers(block, scope);
  // A forced write-back ends a change (in a shared mode, under the map
  // lock) or everything since the last flush (mode 1): its journal is
  // finished after its last write. One that failed leaves the files half
  // written: a shared mode takes the change back; in mode 1 the journal
  // stays valid, so that a crash before the next flush that succeeds
  // leaves the dataset as the last one did.
  if (forced) {
    if (Ok(result)) result = JournalCommit(block);
    // The change's own failure is the one reported, not its undoing's.
    if (Failed(result)) (void)UndoFailedChange(block);
  }
  // Written back whole, the open is settled (dataset/sharing.h).
  assert(!forced || Failed(result) ||
         (!block->groupDirty && !block->headerDirty && !JournalActive(block)));
  return result;
}

Status EnsureDatasetReady(IndexState *block) {
  if (block == nullptr || block->self != block) return Status::kBadDatasetNumber;
  Status reason = Status::kOk;
  if (block->groupBuffer.empty()) {
    // Never smaller than a partial read, whatever a damaged header says.
    size_t size = block->header.groupSize < PARTIAL_READ ? PARTIAL_READ : block->header.groupSize;
    if (!block->groupBuffer.Allocate(size, Fill::kZero)) reason = Status::kOutOfMemory;
  }
  if (!IsOpen(block->dataFile)) {
    block->dataFile = OpenDataFile(block->dataPath, static_cast<uint16_t>(block->openFlags));
    if (!IsOpen(block->dataFile)) {
      block->dataFile = 0;
      reason = Status::kDosError;
    }
  }
  if (!IsOpen(block->firstKeyFile) && block->firstKeyPath[0] != 0) {
    block->firstKeyFile = OpenDataFile(block->firstKeyPath, static_cast<uint16_t>(block->openFlags));
    if (!IsOpen(block->firstKeyFile)) {
      // The dataset then works without its first-key file.
      block->firstKeyFile = 0;
      block->firstKeyPath[0] = 0;
    }
  }
  if (!IsOpen(block->mapFile) && block->mapPath[0] != 0) {
    block->mapFile = OpenDataFile(block->mapPath, static_cast<uint16_t>(block->openFlags));
    if (!IsOpen(block->mapFile)) {
      block->mapFile = 0;
      reason = Status::kDosError;
    }
  }
  if (block->groupTable.empty() && IsOpen(block->mapFile)) {
    const uint32_t entries = TableEntries(block->header);
    OwnedArray<uint32_t> table;
    if (!table.Allocate(entries ? entries : 1, Fill::kZero)) {
      reason = Status::kOutOfMemory;
    } else if (entries > 0 &&
               !ReadAt(block->mapFile, block->header.groupTableOffset, table.get(), entries * 4u)) {
      reason = Status::kBadFile;
    } else {
      block->groupTable = std::move(table);
      block->tableDirty = 0;
      block->tableEntriesOnDisk = block->header.groupTableOffset == MAP_HEADER_SIZE ? entries : 0;
    }
  }

  if (!block->groupBuffer.empty() && IsOpen(block->dataFile) && IsOpen(block->mapFile) &&
      !block->groupTable.empty()) {
    return Status::kOk;
  }
  block->groupBuffer.Reset();
  block->cursor.DropGroup();
  block->groupDirty = 0;
  block->cursor.Lose();  // no position without a buffer
  CloseAtEnd(&block->dataFile);
  CloseAtEnd(&block->firstKeyFile);
  DropFirstKeyImage(block);
  GroupCacheFree(block);
  CloseAtEnd(&block->mapFile);
  block->groupTable.Reset();
  return Failed(reason) ? reason : Status::kNotReady;
}

}  // namespace kor

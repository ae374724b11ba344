// Deleting records with all their segments, and taking a group that became
// empty out of the group table.
#include "index/remove.h"

#include <cstring>

#include "index/cache.h"
#include "index/group.h"
#include "index/insert.h"
#include "index/search.h"
#include "index/sync.h"

namespace kor {
namespace {

// Removes table entry `index` (0-based) by moving the live entries after it
// down one place.
void RemoveTableEntry(IndexState *block, uint32_t index, uint32_t live) {
  uint32_t *table = block->groupTable.get();
  block->tableDirty = 1;
  std::memmove(table + index, table + index + 1, (live - 1 - index) * 4u);
}

// Makes the buffer hold empty group `group` again, to be written over its
// slot: the state a failed removal goes back to.
void RestoreEmptyGroup(IndexState *block, uint16_t group, uint32_t entry) {
  KeepBufferForUndo(block);
  std::memset(block->groupBuffer.get(), 0, block->header.groupSize);
  SetGroupUsedBytes(block->groupBuffer.get(), EMPTY_GROUP_USED);
  block->cursor.Hold(group, entry);
  block->cursor.MoveTo(GROUP_HEADER);
  NoteWholeGroupChange(block);
  block->firstKeyChanged = 1;
}

// After group `removed` left the table, puts the cursor at the place the
// deleted record had: before the first entry of the group that now carries
// that number, or at the end of the data when it was the last group.
Status PlaceAfterRemoval(IndexState *block, uint16_t removed) {
  const uint16_t count = block->header.groupCount;
  const uint16_t group = removed <= count ? removed : count;
  if (Status r = ReadGroup(block, group, block->header.groupSize); Failed(r)) {
    block->cursor.Lose();
    return DataValidity(r);
  }
  block->cursor.MoveTo(removed <= count ? GROUP_HEADER : GroupUsedBytes(block->groupBuffer.get()) - TERMINATOR_SIZE);
  return Status::kOk;
}

}  // namespace

namespace {

// The table position (from 1) of the group in the highest live slot; 0
// when the table names none.
uint16_t GroupInHighestSlot(const IndexState *block) {
  const uint16_t n = block->header.groupCount;
  for (uint32_t i = 0; i < n; ++i) {
    if (SlotOf(block->groupTable[i]) == n) return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

// Takes empty group d (table position, from 1) out of the table. The group
// in the highest live slot moves into the freed slot, so that the live
// slots stay 1 to groupCount; when d is that group, it is written empty.
Status TakeOutOfTable(IndexState *block, uint16_t d, uint16_t highest) {
  MapHeader &h = block->header;
  const uint16_t n = h.groupCount;
  const uint32_t entry = block->cursor.groupEntry();
  if (SlotOf(entry) == n) {
    block->firstKeyChanged = 1;
    Status r = WriteGroup(block, CacheShift::kNone);
    if (Failed(r)) {
      h.structureCount--;
      return r;
    }
    RemoveTableEntry(block, d - 1u, n);
    block->cursor.DropGroup();
    CacheRenumber(block, d);
    return Status::kOk;
  }
  block->groupDirty = 0;  // the empty group itself is not written
  Status r = DataValidity(ReadGroup(block, highest, h.groupSize));
  if (Ok(r)) {
    CacheRenumber(block, d);
    block->cursor.Hold(highest > d ? highest - 1u : highest, entry);
    block->firstKeyChanged = 1;
    r = WriteGroup(block, CacheShift::kNone);
  }
  if (Failed(r)) {
    // Nothing moved in the table: the freed slot gets its empty group back
    // (written by the next write-back), and the cache, whose numbers may
    // have moved, is rebuilt from scratch.
    CacheFree(block);
    RestoreEmptyGroup(block, d, entry);
    h.structureCount--;
    return r;
  }
  block->groupTable[highest - 1] = entry;
  block->tableDirty = 1;
  RemoveTableEntry(block, d - 1u, n);
  return Status::kOk;
}

// The freed slot becomes a spare. *shrink tells whether the files are cut
// to the table (spares beyond one given back, down to the initial groups);
// a dataset is never left without a group.
Status CountFreedSlot(IndexState *block, bool *shrink) {
  MapHeader &h = block->header;
  h.groupCount--;
  block->groupTable[h.groupCount] = 0;
  block->tableDirty = 1;
  h.spareGroups++;
  *shrink = static_cast<int32_t>(h.groupCount) >= static_cast<int32_t>(h.initialGroups) - 1 &&
            (h.spareGroups >= 2 || (h.groupCount == 1 && h.initialGroups == 1));
  if (*shrink) {
    h.groupTableOffset = GROUP_TABLE_OFFSET;
    if (h.groupCount > 0) {
      if (h.spareGroups == 0) return Status::kSpareShrink;
      h.spareGroups--;
    }
  }
  if (h.groupCount == 0) {
    h.groupCount = 1;
    if (h.spareGroups == 0) return Status::kSpareRemake;
    h.spareGroups--;
    block->groupTable[0] = 1;
    block->tableDirty = 1;
  }
  return Status::kOk;
}

}  // namespace

Status RemoveEmptyGroup(IndexState *block) {
  MapHeader &h = block->header;
  if (static_cast<uint32_t>(h.groupCount) + h.spareGroups == 1) {
    // The only group of the dataset stays, empty. A record that could not
    // be written stays marked for the next write of the group.
    if (block->firstKeyChanged) {
      (void)WriteFirstKeyRecord(block, block->groupBuffer.get(), 1);
      CacheFree(block);
    }
    return Status::kOk;
  }
  const uint16_t d = block->cursor.group();
  if (d == 0 || d > h.groupCount) return Status::kBadTableEntry;
  const uint16_t highest = GroupInHighestSlot(block);
  if (highest == 0) return Status::kBadTableEntry;

  h.reorgCount++;
  h.structureCount++;
  CacheDrop(block, d);
  CacheDrop(block, highest);
  if (Status r = TakeOutOfTable(block, d, highest); Failed(r)) return r;
  bool shrink = false;
  if (Status r = CountFreedSlot(block, &shrink); Failed(r)) return r;
  if (Failed(WriteHeaderAndTable(block))) {
    block->headerDirty = 1;  // the next write-back tries again
    return Status::kDiskError;
  }
  block->headerDirty = 0;
  if (shrink) return ReopenFiles(block, FileLengths::kCutToTable);
  return Status::kOk;
}

Status DeleteRecord(IndexState *block, const uint8_t *key) {
  if (!block->writable) return Status::kAccessDenied;
  const Found found = FindKey(block, key);
  if (found.entry == nullptr) return Failed(found.status) ? found.status : Status::kNotFound;
  return DeleteRecordHere(block, found.entry, key);
}

Status DeleteRecordHere(IndexState *block, uint8_t *e, const uint8_t *key) {
  // The count goes down before any group removal writes the header, so that
  // the header on disk never counts a record whose first piece is gone.
  block->header.recordCount--;
  block->headerDirty = 1;
  Status result = Status::kOk;
  for (;;) {
    uint8_t *group = block->groupBuffer.get();
    const uint32_t cursor = block->cursor.offset();
    if (cursor == GROUP_HEADER) block->firstKeyChanged = 1;
    const int16_t segment = static_cast<int16_t>(EntrySegment(e));
    const uint32_t length = EntryLength(e);
    const uint32_t used = GroupUsedBytes(group);
    KeepBufferForUndo(block);
    std::memmove(group + cursor, group + cursor + length, used - cursor - length);
    std::memset(group + used - length, 0, length);
    SetGroupUsedBytes(group, static_cast<uint16_t>(used - length));
    NoteGroupChange(block, used);

    if (GroupUsedBytes(group) <= EMPTY_GROUP_USED) {
      const uint16_t removed = block->cursor.group();
      Status r = RemoveEmptyGroup(block);
      block->firstKeyChanged = 0;
      if (Ok(r)) r = PlaceAfterRemoval(block, removed);
      if (Failed(r)) result = r;
    } else {
      result = WriteChangedFirstKey(block);
    }
    if (Failed(result) || segment <= 0) break;
    // More pieces follow, possibly in the next group.
    block->cursor.StandHere();
    const Found next = CurrentEntry(block);
    if (next.entry == nullptr) {
      // No entry because the next group could not be read is a deletion
      // left half done, never a record that ended.
      result = next.status;
      break;
    }
    e = next.entry;
    if (CompareEntryKey(e, key) != 0) break;
  }
  block->cursor.Pend();
  block->headerDirty = 1;
  return result;
}

}  // namespace kor

// Storing records: insertion at the cursor, segmentation of records longer
// than one entry, and the split of a group that has no room left.
#include "index/insert.h"

#include <cstring>

#include "files/counters.h"
#include "files/files.h"
#include "files/group_cache.h"
#include "files/journal.h"
#include "index/cache.h"
#include "index/first_keys.h"
#include "index/group.h"
#include "index/remove.h"
#include "index/search.h"
#include "index/sync.h"

namespace kor {
namespace {

// Length of a zero-ended key, counted no further than `limit` + 1 bytes.
uint32_t KeyLength(const uint8_t *key, uint32_t limit) {
  uint32_t n = 0;
  while (n <= limit && key[n] != 0) ++n;
  return n;
}

// The longest key an entry can carry: its length is one byte.
constexpr uint32_t MAX_ENTRY_KEY = 255;

uint32_t TableEntries(const MapHeader &header) {
  return static_cast<uint32_t>(header.groupCount) + header.spareGroups;
}

// Grows the group table's allocation by one zeroed entry.
bool GrowTable(IndexState *block) {
  const uint32_t entries = TableEntries(block->header);
  OwnedArray<uint32_t> table;
  if (!table.Allocate(entries + 1u, Fill::kZero)) return false;
  if (!block->groupTable.empty() && entries > 0) {
    std::memcpy(table.get(), block->groupTable.get(), entries * 4u);
  }
  block->groupTable = std::move(table);
  block->tableDirty = 1;
  return true;
}

// Inserts an entry at a table position, moving the rest one place on within
// the table's length (the last entry drops off). Returns the dropped entry.
uint32_t InsertTableEntry(IndexState *block, uint32_t position, uint32_t value) {
  uint32_t *table = block->groupTable.get();
  const uint32_t entries = TableEntries(block->header);
  uint32_t dropped = table[entries - 1];
  std::memmove(table + position + 1, table + position, (entries - 1 - position) * 4u);
  table[position] = value;
  block->tableDirty = 1;
  return dropped;
}

void RemoveInsertedEntry(IndexState *block, uint32_t position, uint32_t dropped) {
  uint32_t *table = block->groupTable.get();
  const uint32_t entries = TableEntries(block->header);
  std::memmove(table + position, table + position + 1, (entries - 1 - position) * 4u);
  table[entries - 1] = dropped;
  block->tableDirty = 1;
}

// Finds the first segment of the earliest record stored under the key. While
// a replacement runs, the old record and the new one stand side by side
// (old first); the search lands on the later one when it opens a group, so
// a first segment at the start of a group looks back into the group before.
Found FindEarliest(IndexState *block, const uint8_t *key) {
  const Found found = FindKey(block, key);
  if (found.entry == nullptr || block->cursor.offset() != GROUP_HEADER || block->cursor.group() <= 1) return found;
  const uint16_t group = block->cursor.group();
  Found p = PrevEntry(block);
  while (p.entry != nullptr && CompareEntryKey(p.entry, key) == 0) {
    if (IsFirstSegment(EntrySegment(p.entry))) return p;
    p = PrevEntry(block);
  }
  // Nothing of the key before it: back to the entry the search found. (A
  // second search could choose another group of the same first key.)
  if (p.entry == nullptr && Failed(p.status)) return p;
  if (Status r = ReadGroup(block, group, block->header.groupSize); Failed(r)) return {nullptr, r};
  block->cursor.StandOn(GROUP_HEADER);
  return {block->groupBuffer.get() + GROUP_HEADER, Status::kOk};
}

// From the first segment under the cursor, walks to the record's last
// segment. No entry when a read failed (its status) or the record has no
// last piece (kOk; the cursor then stands on what followed).
Found WalkToLastSegment(IndexState *block, uint8_t *e, const uint8_t *key) {
  while (static_cast<int16_t>(EntrySegment(e)) > 0) {
    const Found next = NextEntry(block);
    if (next.entry == nullptr) return next;
    e = next.entry;
    if (CompareEntryKey(e, key) != 0 || IsFirstSegment(EntrySegment(e))) return {};
  }
  return {e, Status::kOk};
}

// Where a record's pieces go in: at the cursor, or right after an older
// record of the same key (a replacement), which a refused split must leave
// alone.
enum class Placement { kAtCursor, kAfterOld };

// After a split that was refused, removes the pieces of a record already
// inserted, so that no record is left without its last segment. During a
// replacement the pieces follow the old record, which stays.
void RemovePartialRecord(IndexState *block, const uint8_t *key, Placement placement) {
  uint8_t *e = FindEarliest(block, key).entry;
  if (e != nullptr && placement == Placement::kAfterOld) {
    e = WalkToLastSegment(block, e, key).entry;
    if (e != nullptr) e = NextEntry(block).entry;
    if (e != nullptr && (CompareEntryKey(e, key) != 0 || EntrySegment(e) != 1)) e = nullptr;
  }
  if (e == nullptr) return;
  if (Ok(DeleteRecordHere(block, e, key))) block->header.recordCount++;  // it was never counted
}

}  // namespace

namespace {

// Gives back what a failed split that grew the table added to the data and
// first-key files.
void CutFilesToTable(IndexState *block) {
  const MapHeader &h = block->header;
  // A data file left longer than the table needs holds only slots that no
  // table names.
  (void)JournaledSetLength(block, h, KIND_DATA, TableEntries(h) * h.groupSize);
  GroupCacheCut(block, TableEntries(h));
  if (block->firstKeyFile > 0 &&
      Ok(JournaledSetLength(block, h, KIND_FIRST_KEY, TableEntries(h) * h.firstKeyRecordSize))) {
    NoteFirstKeyLength(block, TableEntries(h) * h.firstKeyRecordSize);
  } else {
    DropFirstKeyImage(block);
  }
}

}  // namespace

Status ReopenFiles(IndexState *block, FileLengths lengths) {
  const MapHeader &h = block->header;
  const uint32_t entries = TableEntries(h);
  const uint16_t flags = static_cast<uint16_t>(block->openFlags);
  const bool resize = lengths == FileLengths::kCutToTable;
  Status result = Status::kOk;
  auto reopen = [&](FileKind kind, FileHandle *file, const char *path, uint32_t length) {
    if (resize && *file > 0 && Failed(JournaledSetLength(block, h, kind, length))) result = Status::kDiskError;
    // Outside the shared modes no other process has the files open, and on
    // a local volume every process sees a new length at once: an open
    // handle already sees every length this process set. Over a network
    // the close and the open make it reach the others.
    if ((!block->sharedMode || OnLocalVolume(block)) && *file > 0) return;
    if (*file > 0) CloseDataFile(*file);
    *file = OpenDataFile(path, flags);
    if (*file <= 0) {
      *file = 0;
      result = Status::kDiskError;
    }
  };
  reopen(KIND_DATA, &block->dataFile, block->dataPath, entries * h.groupSize);
  if (block->firstKeyFile > 0 || block->firstKeyPath[0] != 0) {
    reopen(KIND_FIRST_KEY, &block->firstKeyFile, block->firstKeyPath, entries * h.firstKeyRecordSize);
  }
  // The files hold what they held: the copy follows the new handle and
  // the new length.
  if (resize) GroupCacheCut(block, entries);
  if (Failed(result)) {
    DropFirstKeyImage(block);
  } else {
    NoteFirstKeyReopened(block);
    if (resize) NoteFirstKeyLength(block, entries * h.firstKeyRecordSize);
  }
  const uint32_t mapLength =
      (entries + 20u * h.tableReserve) * 4u + static_cast<uint32_t>(MAP_HEADER_SIZE);
  reopen(KIND_MAP, &block->mapFile, block->mapPath, mapLength);
  return result;
}

namespace {

// One split of the buffered group at the cursor: the entries from the
// cursor on (the tail) move to a new group in the spare slot, which the
// table names right after the buffered group.
struct Split {
  uint8_t *group = nullptr;  // the buffered group
  uint32_t cursor = 0;
  uint32_t used = 0;         // the buffered group's used bytes before the split
  uint32_t tail = 0;         // bytes that move
  bool grow = false;         // no spare slot: the files grow by one
  uint32_t slot = 0;         // the new group's slot
  OwnedBytes fresh;          // the new group
  MapHeader before;          // the header as the split found it
  uint32_t position = 0;     // the table position of the new group
  uint32_t dropped = 0;      // the entry the insertion moved off the table
};

// Everything that can be refused is settled before anything changes.
Status PrepareSplit(IndexState *block, Split *split) {
  const MapHeader &h = block->header;
  split->cursor = block->cursor.offset();
  split->group = block->groupBuffer.get();
  split->used = GroupUsedBytes(split->group);
  const uint32_t cursor = split->cursor;
  if (cursor == 0 || cursor > h.groupSize) return Status::kSplitNoCursor;
  // The cut must fall on an entry boundary of a buffered group.
  if (block->cursor.group() == 0 || cursor < GROUP_HEADER || split->used < EMPTY_GROUP_USED ||
      cursor > split->used - TERMINATOR_SIZE) {
    return Status::kSplitNoCursor;
  }
  split->grow = h.spareGroups == 0;
  if (split->grow) {
    if (h.groupCount + 1u >= MAX_GROUPS) return Status::kDiskFull;
    uint32_t need = h.firstKeyRecordSize + 6u * h.groupSize + 4u;
    if (AvailableSpace(block->dataPath) < need) return Status::kDiskFull;
    if (!GrowTable(block)) return Status::kOutOfMemory;
  }
  if (!split->fresh.Allocate(h.groupSize, Fill::kZero)) return Status::kOutOfMemory;
  split->slot = static_cast<uint32_t>(h.groupCount) + 1u;
  split->tail = split->used - cursor;
  std::memcpy(split->fresh.get() + GROUP_HEADER, split->group + cursor, split->tail);
  SetGroupUsedBytes(split->fresh.get(), static_cast<uint16_t>(split->tail + GROUP_HEADER));
  return Status::kOk;
}

// The new group is written to its spare slot, with its first-key record,
// before the table names it, so that the table on disk never names a slot
// that does not hold its group.
Status WriteNewGroup(IndexState *block, const Split &split) {
  const MapHeader &h = block->header;
  const uint64_t at = static_cast<uint64_t>(split.slot - 1) * h.groupSize;
  const NextWrite spare{KIND_DATA, static_cast<uint32_t>(at), h.groupSize};
  Status result = PublishChange(block, at <= 0xFFFFFFFFull ? &spare : nullptr);
  if (Failed(result)) return result;
  if (at > 0xFFFFFFFFull ||
      !JournaledWrite(block, h, KIND_DATA, static_cast<uint32_t>(at), split.fresh.get(), h.groupSize)) {
    GroupCacheForget(block, split.slot);
    result = Status::kDiskError;
  } else {
    GroupCacheStore(block, h.groupSize, split.slot, split.fresh.get(), GroupSource::kWritten);
    block->groupWriteCount++;
    result = WriteFirstKeyRecord(block, split.fresh.get(), split.slot);
  }
  // Give back the slot and record the failed split may have added.
  if (Failed(result) && split.grow) CutFilesToTable(block);
  return result;
}

// Counters and table in memory, then both on disk at once. A failure of
// that write restores them, so that the copy matches the files again.
Status WriteNewTable(IndexState *block, Split *split) {
  MapHeader &h = block->header;
  split->before = h;
  h.reorgCount++;
  h.structureCount++;
  if (split->grow) {
    h.spareGroups = 1;
    h.groupTableOffset = GROUP_TABLE_OFFSET;
  }
  h.spareGroups--;
  h.groupCount++;
  split->position = block->cursor.group();  // right after the buffered group
  split->dropped = InsertTableEntry(block, split->position, split->slot);
  if (Failed(WriteHeaderAndTable(block))) {
    RemoveInsertedEntry(block, split->position, split->dropped);
    h = split->before;
    block->headerDirty = 1;  // rewrite the old state over whatever landed
    if (split->grow) CutFilesToTable(block);
    return Status::kDiskError;
  }
  block->headerDirty = 0;
  return Status::kOk;
}

// The shortened old group is written right after the table that names the
// new group, in either half: until it is, the moved entries are in both
// groups.
Status WriteShortenedGroup(IndexState *block, const Split &split) {
  std::memset(split.group + split.cursor, 0, split.used - split.cursor);
  SetGroupUsedBytes(split.group, static_cast<uint16_t>(split.cursor + TERMINATOR_SIZE));
  NoteGroupChange(block, split.used);
  if (split.cursor == GROUP_HEADER) block->firstKeyChanged = 1;  // the old group is now empty
  // The shift renumbers the cached groups behind the buffered one.
  const Status result = WriteGroup(block, CacheShift::kInserted);
  // A group written whole whose first-key record failed stays split: the
  // record is still marked, and the next write of the group retries it.
  if (Ok(result) || !block->groupDirty) return result;
  // The old group keeps its entries: the tail goes back, the table entry
  // and the counters too, and the header is written again (now, and by the
  // next write-back if that fails) over the one that names the new group.
  // The cache, whose numbers may have shifted, starts afresh.
  std::memcpy(split.group + split.cursor, split.fresh.get() + GROUP_HEADER, split.tail);
  SetGroupUsedBytes(split.group, static_cast<uint16_t>(split.used));
  NoteGroupChange(block, split.used);
  RemoveInsertedEntry(block, split.position, split.dropped);
  block->header = split.before;
  CacheFree(block);
  block->headerDirty = Failed(WriteHeaderAndTable(block)) ? 1 : 0;
  if (split.grow) CutFilesToTable(block);
  return result;
}

// The new group is already on disk with its first-key record: it becomes
// the buffered group, clean, and the insertion goes on at its start.
void MoveIntoNewGroup(IndexState *block, const Split &split) {
  std::memcpy(split.group, split.fresh.get(), block->header.groupSize);
  DropOffsets(block);
  block->cursor.Hold(block->cursor.group() + 1u, split.slot);
  block->cursor.MoveTo(GROUP_HEADER);
  block->groupDirty = 0;
  NoteGroupAsOnDisk(block, split.slot);  // written whole by WriteNewGroup
  block->firstKeyChanged = 0;
  CachePut(block, block->cursor.group(), split.group + GROUP_HEADER, CacheShift::kNone);
}

}  // namespace

Status SplitGroup(IndexState *block) {
  Split split;
  if (Status refused = PrepareSplit(block, &split); Failed(refused)) return refused;
  if (Status failed = WriteNewGroup(block, split); Failed(failed)) return failed;
  if (Status failed = WriteNewTable(block, &split); Failed(failed)) return failed;
  const bool firstHalf = split.cursor < MaxEntryLength(block->header.groupSize);
  const Status result = WriteShortenedGroup(block, split);
  if (Failed(result) && block->groupDirty) return result;  // the split was taken back
  // In the first half the buffered group keeps the entries before the
  // cursor and the insertion goes on at its end.
  if (Ok(result) && !firstHalf) MoveIntoNewGroup(block, split);
  // Reopening makes the new lengths visible to other processes that share
  // the files over a network (ReopenFiles does nothing more where they are
  // local).
  if (split.grow && block->sharedMode) (void)ReopenFiles(block, FileLengths::kKeep);
  return result;
}

namespace {
// Makes room for an entry of entrySize bytes at the cursor, splitting the
// buffered group when it is full.
Status MakeRoom(IndexState *block, uint32_t entrySize) {
  const uint8_t *group = block->groupBuffer.get();
  const uint32_t size = block->header.groupSize;
  // A split in the second half can leave the new group too full for a
  // long entry; a second split, at the start of that group, always makes
  // room.
  for (int attempt = 0; attempt < 2 && GroupUsedBytes(group) + entrySize > size; ++attempt) {
    if (Status r = SplitGroup(block); Failed(r)) return r;
  }
  if (GroupUsedBytes(group) + entrySize > size) return Status::kEntryDoesNotFit;
  if (block->cursor.offset() == 0 || block->cursor.group() == 0) return Status::kBadTableEntry;
  return Status::kOk;
}

// Puts one entry (the key, a piece of the record and its segment word) at
// the cursor, which then stands past it.
void PutEntry(IndexState *block, const uint8_t *key, uint32_t keyLength, const uint8_t *piece,
              uint32_t pieceLength, uint16_t segment) {
  uint8_t *group = block->groupBuffer.get();
  const uint32_t entrySize = keyLength + pieceLength + 5;
  const uint32_t cursor = block->cursor.offset();
  const uint32_t used = GroupUsedBytes(group);
  if (cursor == GROUP_HEADER) block->firstKeyChanged = 1;
  KeepBufferForUndo(block);
  std::memmove(group + cursor + entrySize, group + cursor, used - cursor);
  uint8_t *e = group + cursor;
  Put16(e, static_cast<uint16_t>(entrySize));
  Put16(e + 2, segment);
  e[4] = static_cast<uint8_t>(keyLength);
  std::memcpy(e + 5, key, keyLength);
  if (pieceLength > 0) std::memcpy(e + 5 + keyLength, piece, pieceLength);
  SetGroupUsedBytes(group, static_cast<uint16_t>(used + entrySize));
  block->cursor.MoveTo(cursor + entrySize);
  NoteGroupChange(block, used + entrySize);
}

// Inserts a record's pieces at the cursor. *complete tells whether its last
// piece went in (a failure may then be only a first-key record that is
// still to be written).
Status InsertPieces(IndexState *block, const uint8_t *key, const uint8_t *data,
                    uint16_t length, Placement placement, bool *complete) {
  *complete = false;
  const uint32_t keyLength = KeyLength(key, MAX_ENTRY_KEY);
  if (keyLength == 0 || keyLength > MAX_ENTRY_KEY) return Status::kInvalidKey;
  const int32_t per = static_cast<int32_t>(MaxEntryLength(block->header.groupSize)) -
                      static_cast<int32_t>(keyLength) - 5;
  if (per <= 0) return Status::kKeyTooLongForGroup;

  uint32_t remaining = length;
  uint16_t segment = 1;
  Status deferred = Status::kOk;
  bool inserted = false;
  do {
    uint32_t piece = remaining;
    if (remaining > static_cast<uint32_t>(per)) {
      piece = static_cast<uint32_t>(per);
      block->recordSplit = 1;
    }
    const bool last = piece == remaining;
    if (Status r = MakeRoom(block, keyLength + piece + 5); Failed(r)) {
      if (inserted) RemovePartialRecord(block, key, placement);
      return r;
    }
    // The last piece's segment word counts down from 0x10000, so that it
    // reads as negative.
    PutEntry(block, key, keyLength, data, piece, last ? static_cast<uint16_t>(0x10000u - segment) : segment);
    inserted = true;
    if (last) {
      block->header.recordCount++;
      block->headerDirty = 1;
      *complete = true;
    }
    // The record is completed all the same: a record cut short would be
    // worse than a stale first-key record, which stays marked so that the
    // next write of the group rewrites it.
    if (Status r = WriteChangedFirstKey(block); Failed(r)) deferred = r;
    data += piece;
    remaining -= piece;
    segment++;
  } while (remaining > 0);
  return deferred;
}

Status InsertRecord(IndexState *block, const uint8_t *key, const uint8_t *data, uint16_t length) {
  bool complete = false;
  return InsertPieces(block, key, data, length, Placement::kAtCursor, &complete);
}

// Leaves the cursor pending just after the last segment of the record whose
// first segment `e` is; kOk, or the status of a failed read.
Status PlaceAfter(IndexState *block, uint8_t *e, const uint8_t *key) {
  const Found last = WalkToLastSegment(block, e, key);
  if (last.entry == nullptr) {
    // A record without its last piece: the insertion point is before what
    // followed it.
    if (Failed(last.status)) return last.status;
    block->cursor.Pend();
    return block->cursor.offset() == 0 ? Status::kBadTableEntry : Status::kOk;
  }
  block->cursor.PendBefore(block->cursor.offset() + EntryLength(last.entry));
  return Status::kOk;
}

// A search that found no entry: its failure, or `absent` when it failed
// only to find the key.
Status MissStatus(const Found &found, Status absent) { return Failed(found.status) ? found.status : absent; }

// Deletes the earlier of two whole records of the key standing side by
// side; true when it did.
bool DeleteOlderTwin(IndexState *block, const uint8_t *key) {
  uint8_t *e = FindEarliest(block, key).entry;
  if (e == nullptr || WalkToLastSegment(block, e, key).entry == nullptr) return false;
  const uint8_t *next = NextEntry(block).entry;
  if (next == nullptr || CompareEntryKey(next, key) != 0 || !IsFirstSegment(EntrySegment(next))) return false;
  e = FindEarliest(block, key).entry;
  return e != nullptr && Ok(DeleteRecordHere(block, e, key));
}

// Replaces the record found at `old`: the new record goes in right after the
// old one, and only once it is whole is the old one deleted. A failure or a
// crash on the way therefore leaves the old record, or both (old first),
// never neither.
Status ReplaceRecord(IndexState *block, uint8_t *old, const uint8_t *key, const uint8_t *data,
                     uint16_t length) {
  if (Status r = PlaceAfter(block, old, key); Failed(r)) return r;
  bool complete = false;
  const Status r = InsertPieces(block, key, data, length, Placement::kAfterOld, &complete);
  if (!complete) return r;
  const Found earliest = FindEarliest(block, key);
  Status d = earliest.entry != nullptr ? DeleteRecordHere(block, earliest.entry, key)
                                       : MissStatus(earliest, Status::kBadTableEntry);
  // Both records left whole would make every later change of the key work
  // on the old one: one more try, while the two still stand side by side.
  if (Failed(d) && DeleteOlderTwin(block, key)) d = Status::kOk;
  if (Failed(d)) return d;
  // The cursor ends as after an insertion: just after the stored record.
  const Found stored = FindKey(block, key);
  if (stored.entry == nullptr) return MissStatus(stored, Status::kBadTableEntry);
  return FirstFailure(r, PlaceAfter(block, stored.entry, key));
}

// A whole-entry record replaced by one that takes its place in the same
// group, which keeps other entries, changes nothing but the buffered group:
// the group is written once, by the write-back, and holds either the old
// record or the new one. No split is needed either.
bool FitsInPlace(IndexState *block, const uint8_t *old, uint32_t keyLength, uint16_t length) {
  const uint32_t size = block->header.groupSize;
  const uint32_t entry = keyLength + length + 5u;
  const uint32_t used = GroupUsedBytes(block->groupBuffer.get());
  const uint32_t oldLength = EntryLength(old);
  if (EntrySegment(old) != 0xFFFF || entry > MaxEntryLength(static_cast<uint16_t>(size))) return false;
  return used - oldLength > EMPTY_GROUP_USED && used - oldLength + entry <= size;
}

Status ReplaceInPlace(IndexState *block, const uint8_t *key, const uint8_t *data, uint16_t length) {
  if (Status r = DeleteRecord(block, key); Failed(r)) return r;
  // The deletion left the cursor where the record was; the search puts it
  // where the new record goes.
  if (Status r = FindKey(block, key).status; Failed(r)) return r;
  return InsertRecord(block, key, data, length);
}

}  // namespace

Status StoreRecord(IndexState *block, const uint8_t *key, const uint8_t *data,
                   uint16_t length, StoreRule rule) {
  if (!block->writable) return Status::kAccessDenied;
  const uint32_t limit = block->header.firstKeyRecordSize;
  const uint32_t keyLength = KeyLength(key, limit);
  if (keyLength == 0 || keyLength > limit || keyLength > MAX_ENTRY_KEY) return Status::kInvalidKey;

  const Found old = FindKey(block, key);
  if (old.entry == nullptr) {
    if (Failed(old.status)) return old.status;
    if (rule == StoreRule::kRefuseMissing) return Status::kUpdateViolation;
    const Status r = InsertRecord(block, key, data, length);
    block->cursor.Pend();
    return r;
  }
  if (rule == StoreRule::kRefuseExisting) return Status::kUpdateViolation;
  const Status r = FitsInPlace(block, old.entry, keyLength, length) ? ReplaceInPlace(block, key, data, length)
                                                                   : ReplaceRecord(block, old.entry, key, data, length);
  block->cursor.Pend();
  return r;
}

}  // namespace kor

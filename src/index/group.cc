// Group I/O: moving one group between its slot in the data file and the
// dataset's single group buffer, checking groups as they are read, and
// keeping the first-key file in step with the groups' first entries.
#include "index/group.h"

#include <cstring>

#include "files/counters.h"
#include "files/files.h"
#include "files/group_cache.h"
#include "files/journal.h"
#include "format/key_text.h"
#include "index/cache.h"
#include "index/first_keys.h"
#include "index/sync.h"

namespace kor {
namespace {

// Byte offset of a slot (1-based) of `size`-byte records, or false when it
// does not fit the 32-bit offsets of the file layer.
bool SlotOffset(uint32_t slot, uint32_t size, uint32_t *offset) {
  uint64_t at = static_cast<uint64_t>(slot - 1) * size;
  if (slot == 0 || at > 0xFFFFFFFFull) return false;
  *offset = static_cast<uint32_t>(at);
  return true;
}

// Only a reader that runs without the map lock (it sets lockOnRefresh) can
// meet another process's change half done.
bool ReadsWithoutLock(const IndexState *block) {
  return block->sharedMode != 0 && block->lockOnRefresh != 0 && block->mapFile > 0;
}

// Full reads take the copies' bytes over instead of copying them where
// nothing needs the copy while the buffer holds the group: a reader's call
// (KorGet, a dictionary read) changes no group, and a writer's change needs
// a group's copy only for the before-image that the journal takes at the
// group's first write, which the change under way may have taken already.
bool Lends(const IndexState *block, uint32_t offset, uint16_t length) {
  if (length != block->header.groupSize) return false;
  return block->lockOnRefresh != 0 || JournalHasImage(block, KIND_DATA, offset);
}

// The used bytes of a slot's group as this open last read or wrote it, 0
// when not known (or without memory for the table).
uint16_t UsedSeen(const IndexState *block, uint32_t slot) {
  return slot != 0 && slot <= block->usedSeen.size() ? block->usedSeen[slot - 1] : 0;
}

void SeeUsed(IndexState *block, uint32_t slot, uint16_t used) {
  if (slot == 0 || slot > MAX_GROUPS) return;
  if (block->usedSeen.empty() && !block->usedSeen.Allocate(MAX_GROUPS, Fill::kZero)) return;
  block->usedSeen[slot - 1] = used;
}

// Reads a whole group from the data file. The bytes past a group's used
// bytes are zero in every group the writers leave, so a group whose used
// bytes are known from an earlier read or write is read only that far (in
// steps of PARTIAL_READ) and the rest of the buffer is zeroed; one that has
// grown past that meanwhile (another process's change) is read on to its
// end. whole: read every byte, as the second read of a group that failed
// its check does, so that damage is reported as the whole group shows it.
// *zeroed tells that the end of the buffer was zeroed, not read.
bool ReadWholeGroup(IndexState *block, uint32_t slot, uint32_t offset, bool whole, bool *zeroed) {
  const uint32_t size = block->header.groupSize;
  uint8_t *buffer = block->groupBuffer.get();
  const uint32_t seen = whole ? 0 : UsedSeen(block, slot);
  const uint32_t first = seen == 0 ? size : (seen + PARTIAL_READ - 1) / PARTIAL_READ * PARTIAL_READ;
  if (first >= size) return ReadAt(block->dataFile, offset, buffer, size);
  if (!ReadAt(block->dataFile, offset, buffer, first)) return false;
  if (GroupUsedBytes(buffer) > first) return ReadAt(block->dataFile, offset + first, buffer + first, size - first);
  std::memset(buffer + first, 0, size - first);
  *zeroed = true;
  return true;
}

// Reads the slot into the group buffer, from its copy when one is held (a
// full read then also takes the copy's entry offsets into offsets).
enum class SlotRead { kFailed, kFromDisk, kCheckedCopy, kUncheckedCopy };
// zeroed: as ReadWholeGroup's, for a full read from the data file.
SlotRead ReadSlot(IndexState *block, uint32_t slot, uint16_t length, EntryOffsets *offsets, bool whole,
                  bool *zeroed) {
  *zeroed = false;
  uint32_t offset = 0;
  if (!SlotOffset(slot, block->header.groupSize, &offset)) return SlotRead::kFailed;
  bool checked = false;
  if (Lends(block, offset, length) &&
      GroupCacheLend(block, block->header.groupSize, slot, block->groupBuffer, &checked, offsets)) {
    return checked ? SlotRead::kCheckedCopy : SlotRead::kUncheckedCopy;
  }
  if (GroupCacheRead(block, block->header.groupSize, slot, block->groupBuffer.get(), length, &checked, offsets)) {
    return checked ? SlotRead::kCheckedCopy : SlotRead::kUncheckedCopy;
  }
  if (length == block->header.groupSize) {
    return ReadWholeGroup(block, slot, offset, whole, zeroed) ? SlotRead::kFromDisk : SlotRead::kFailed;
  }
  if (!ReadAt(block->dataFile, offset, block->groupBuffer.get(), length)) return SlotRead::kFailed;
  return SlotRead::kFromDisk;
}

// Before the buffer takes other bytes: bytes it holds on loan go back to
// the copies, when they are still the slot's as read. The buffered group
// tells: it is still the slot lent, it holds no change, and nothing was
// written since (a change made and written, or taken back, leaves the
// bytes to the write's own copy or to the disk).
void TakeBackLent(IndexState *block) {
  const uint32_t slot = block->lentSlot;
  if (slot == 0) return;
  block->lentSlot = 0;
  if (block->cursor.group() == 0 || SlotOf(block->cursor.groupEntry()) != slot || block->groupDirty ||
      block->groupWriteCount != block->lentWrites) {
    return;
  }
  (void)GroupCacheTakeBack(block, block->header.groupSize, slot, block->lentGeneration, block->groupBuffer,
                           GroupSource::kRead, HeldOffsets(block));
}

// The room for the buffered group's entry offsets: every entry takes at
// least 6 bytes. False when it cannot be had (the searches then walk).
bool OffsetsRoom(IndexState *block) {
  const size_t room = block->header.groupSize / 6u;
  if (block->offsets.at.size() >= room) return true;
  block->offsets.held = false;
  return block->offsets.at.Allocate(room, Fill::kAsIs);
}

// The first check that a group's bytes fail, as CheckGroup; with offsets,
// the offsets of its entries are taken on the way and held when it passed.
GroupFault CheckEntries(uint32_t size, const uint8_t *group, EntryOffsets *offsets) {
  const uint32_t longest = MaxEntryLength(static_cast<uint16_t>(size));
  const uint32_t used = GroupUsedBytes(group);
  uint16_t *at = nullptr;
  size_t room = 0;
  if (offsets != nullptr) {
    offsets->held = false;
    at = offsets->at.get();
    room = offsets->at.size();
  }
  uint32_t count = 0;
  uint32_t offset = GROUP_HEADER;
  for (;;) {
    if (offset + 2 > size) return GroupFault::kOverrun;
    uint32_t length = Get16(group + offset);
    if (length == 0) break;
    if (length < 6 || length > longest) return GroupFault::kEntryLength;
    if (offset + length > size || offset + length + 2 > size) return GroupFault::kOverrun;
    // A key that does not fit its own entry would make every reader of the
    // key run past the entry; it is as damaged as a key length of 0.
    uint32_t keyLength = group[offset + 4];
    if (keyLength == 0 || keyLength + 5 > length) return GroupFault::kKeyLength;
    if (count < room) at[count] = static_cast<uint16_t>(offset);
    ++count;
    offset += length;
  }
  // The terminator must sit where usedBytes says, and usedBytes must leave
  // the whole terminator inside the group.
  if (used < EMPTY_GROUP_USED || used > size || offset != used - TERMINATOR_SIZE) return GroupFault::kUsedBytes;
  if (offsets != nullptr && count <= room) {
    offsets->count = static_cast<uint16_t>(count);
    offsets->held = true;
  }
  return GroupFault::kNone;
}

// The offsets just taken (or given by a copy) belong to the buffer as it
// now is. Every read into the buffer drops them first (ReadGroup).
void TieOffsets(IndexState *block) {
  block->offsetsGroup = block->cursor.group();
  block->offsetsTableEntry = block->cursor.groupEntry();
  block->offsetsWrites = block->groupWriteCount;
}

void PrefetchUsedBytes(const uint8_t *group, uint32_t size) {
  const uint32_t used = GroupUsedBytes(group) < size ? GroupUsedBytes(group) : size;
  for (uint32_t line = 64; line < used; line += 64) __builtin_prefetch(group + line);
}

// The bytes of a reader's full read stay with the buffer until it moves on.
void Lent(IndexState *block, uint32_t slot) {
  block->lentSlot = slot;
  block->lentGeneration = block->groupCopyGeneration;
  block->lentWrites = block->groupWriteCount;
}

// Whether the buffer keeps the bytes it writes (a write-back, a split) or
// moves on to another group right after the write (a read of another group
// over a changed one).
enum class WrittenBytes { kCopied, kHandedOver };
Status WriteBufferedGroup(IndexState *block, CacheShift shift, WrittenBytes bytes);

}  // namespace

void AskForUsedBytes(const IndexState *block) {
  if (block->cursor.group() == 0 || block->groupBuffer.empty()) return;
  PrefetchUsedBytes(block->groupBuffer.get(), block->header.groupSize);
}

const EntryOffsets *HeldOffsets(const IndexState *block) {
  if (!block->offsets.held || block->groupDirty || block->cursor.group() == 0) return nullptr;
  if (block->cursor.group() != block->offsetsGroup || block->cursor.groupEntry() != block->offsetsTableEntry ||
      block->groupWriteCount != block->offsetsWrites) {
    return nullptr;
  }
  return &block->offsets;
}

const EntryOffsets *TakeOffsets(IndexState *block) {
  if (const EntryOffsets *held = HeldOffsets(block)) return held;
  if (block->groupDirty || block->cursor.group() == 0 || block->groupBuffer.empty() || !OffsetsRoom(block)) {
    return nullptr;
  }
  AskForUsedBytes(block);
  if (CheckEntries(block->header.groupSize, block->groupBuffer.get(), &block->offsets) != GroupFault::kNone) {
    return nullptr;
  }
  TieOffsets(block);
  return &block->offsets;
}

void DropOffsets(IndexState *block) { block->offsets.held = false; }

int CompareEntryKey(const uint8_t *entry, const uint8_t *key, size_t keyLength) {
  // The entry's key has no terminator of its own: it ends after its length
  // in bytes. The key holds no zero byte before keyLength, so over the
  // shorter of the two the folded bytes decide as a scan byte by byte would
  // (a zero inside the entry's key, only in a damaged entry, sorts it
  // below the key there); equal that far, the longer one is greater (an
  // entry with a zero just where the key ends included, as the longer).
  const size_t length = EntryKeyLength(entry);
  const int r = CompareFolded(EntryKey(entry), key, length < keyLength ? length : keyLength);
  if (r != 0) return r;
  return length > keyLength ? 1 : length < keyLength ? -1 : 0;
}

int CompareEntryKey(const uint8_t *entry, const uint8_t *key) {
  return CompareEntryKey(entry, key, std::strlen(reinterpret_cast<const char *>(key)));
}

int SearchCompare(const uint8_t *entry, const uint8_t *key, size_t keyLength) {
  int r = CompareEntryKey(entry, key, keyLength);
  if (r == 0 && !IsFirstSegment(EntrySegment(entry))) return 1;
  return r;
}

int SearchCompare(const uint8_t *entry, const uint8_t *key) {
  return SearchCompare(entry, key, std::strlen(reinterpret_cast<const char *>(key)));
}

GroupFault CheckGroup(const IndexState *block, const uint8_t *group) {
  return CheckEntries(block->header.groupSize, group, nullptr);
}

void KeepBufferForUndoNow(IndexState *block) {
  BufferUndo &undo = block->bufferUndo;
  const uint32_t size = block->header.groupSize;
  undo.kept = true;
  if ((undo.bytes.size() != size && !undo.bytes.Allocate(size, Fill::kAsIs)) || block->groupBuffer.size() < size) {
    undo.lost = true;
    return;
  }
  std::memcpy(undo.bytes.get(), block->groupBuffer.get(), size);
}

Status ReadGroup(IndexState *block, uint16_t group, uint16_t length) {
  if (group == block->cursor.group()) return Status::kOk;
  if (block->groupDirty) {
    if (Status r = WriteBufferedGroup(block, CacheShift::kNone, WrittenBytes::kHandedOver); Failed(r)) return r;
  }
  KeepBufferForUndo(block);
  TakeBackLent(block);
  // Whatever the read brings, the offsets held were of other bytes.
  block->offsets.held = false;
  // A number outside the live groups would index past the table.
  if (block->groupTable.empty() || block->groupBuffer.empty() || group == 0 || group > block->header.groupCount) {
    block->cursor.DropGroup();
    return Status::kBadTableEntry;
  }
  uint32_t entry = block->groupTable[group - 1];
  block->cursor.DropGroup();
  if ((entry >> 24) != 0 || SlotOf(entry) == 0) return Status::kBadTableEntry;

  const uint16_t size = block->header.groupSize;
  if (length > size) length = size;
  if (length == 0) return Status::kDiskError;
  const uint32_t slot = SlotOf(entry);
  Status failure = Status::kOk;
  // A full read takes the group's entry offsets: from its copy, or from
  // the check of its bytes.
  EntryOffsets *offsets = length == size && OffsetsRoom(block) ? &block->offsets : nullptr;
  bool zeroed = false;
  SlotRead read = ReadSlot(block, slot, length, offsets, false, &zeroed);
  // A copy that passed the check once is not checked again.
  if (read == SlotRead::kFailed) {
    failure = Status::kDiskError;
  } else if (length == size && read != SlotRead::kCheckedCopy) {
    // A copy's bytes may have left the processor's caches long ago.
    if (read == SlotRead::kUncheckedCopy) PrefetchUsedBytes(block->groupBuffer.get(), size);
    if (const GroupFault fault = CheckEntries(size, block->groupBuffer.get(), offsets); fault != GroupFault::kNone) {
      // A read that raced with another process's write of the slot shows
      // as a damaged group; one more read rides over it. A group damaged
      // for good is reported by the first check it failed.
      // The first read may have left out part of the group: the whole
      // group's fault is then the one reported.
      const bool firstZeroed = zeroed;
      read = ReadSlot(block, slot, length, offsets, true, &zeroed);
      if (read == SlotRead::kFailed) {
        failure = Status::kDiskError;
      } else if (const GroupFault again = CheckEntries(size, block->groupBuffer.get(), offsets);
                 again != GroupFault::kNone) {
        failure = GroupCheckStatus(static_cast<int>(firstZeroed ? again : fault));
      }
    }
  }
  // A full read is the group only when no change began before it ended: a
  // writer publishes its change in the map file before it writes any group,
  // so counters that did not move since the copy was taken vouch for the
  // bytes just read (and for any partial reads before it). A failed read
  // may equally be one that met a change (a slot cut off by a removal).
  if (length == size || Failed(failure)) {
    if (Status moved = VerifyUnchanged(block); Failed(moved)) return moved;
  }
  if (Failed(failure)) return failure;
  // Only bytes that passed the check (and, without the lock, the counters'
  // test) are kept as the slot's copy, or marked checked.
  if (length == size) {
    if (Lends(block, (slot - 1) * size, length)) {
      Lent(block, slot);
    } else if (read == SlotRead::kFromDisk) {
      GroupCacheStore(block, block->header.groupSize, slot, block->groupBuffer.get(), GroupSource::kRead, offsets);
    } else if (read == SlotRead::kUncheckedCopy) {
      GroupCacheChecked(block, block->header.groupSize, slot, offsets);
    }
  }
  // Only a full read makes the buffer the group: a partial read serves the
  // search's probe of a first key, and its buffer must never be taken for,
  // or written back as, the whole group.
  if (length == size) {
    block->cursor.Hold(group, entry);
    SeeUsed(block, slot, GroupUsedBytes(block->groupBuffer.get()));
    NoteGroupAsOnDisk(block, slot);
  }
  CachePut(block, group, block->groupBuffer.get() + GROUP_HEADER, CacheShift::kNone);
  block->groupReadCount++;
  if (offsets != nullptr && offsets->held) TieOffsets(block);
  return Status::kOk;
}

Status PublishChange(IndexState *block, const NextWrite *next) {
  if (!block->sharedMode || !block->writable) return Status::kOk;
  if (block->header.changeCount == block->publishedChangeCount) return Status::kOk;
  // The change count alone: structureCount moves with the table that goes
  // with it, in the header write that ends the change.
  uint8_t count[4];
  Put32(count, block->header.changeCount);
  if (!JournaledWrite(block, block->header, KIND_MAP, COUNTERS_OFFSET, count, sizeof count, next)) return Status::kDiskError;
  block->publishedChangeCount = block->header.changeCount;
  return Status::kOk;
}

Status VerifyUnchanged(IndexState *block) {
  if (!ReadsWithoutLock(block)) return Status::kOk;
  uint8_t counters[COUNTERS_SIZE];
  if (!ReadCounters(block, counters)) return Status::kDiskError;
  if (Get32(counters) == block->header.changeCount && Get32(counters + 4) == block->header.structureCount) {
    return Status::kOk;
  }
  block->cursor.DropGroup();
  // The cache may hold first keys of groups read while the change went on.
  CacheFree(block);
  const Status r = RefreshHeader(block);
  block->cursor.DropGroup();
  return Failed(r) ? r : Status::kReadMoved;
}

namespace {

// Writes the buffered group as far as it differs from its slot: the
// unchanged zeros and entries at its end are not written again. What
// dataset/sharing.h tells holds as for a whole write: the journal saves
// the slot's whole before-image before the first byte is overwritten, and
// the slot ends as the buffer holds it.
bool WriteChangedBytes(IndexState *block, uint32_t slot, uint32_t offset) {
  const uint32_t size = block->header.groupSize;
  uint32_t count = size;
  if (block->changedSlot == slot && block->changedTo > GROUP_HEADER && block->changedTo < size) {
    count = block->changedTo;
  }
  return JournaledWrite(block, block->header, KIND_DATA, offset, block->groupBuffer.get(), count);
}

Status WriteBufferedGroup(IndexState *block, CacheShift shift, WrittenBytes bytes) {
  if (block->cursor.group() == 0) return Status::kBadTableEntry;
  const uint32_t slot = SlotOf(block->cursor.groupEntry());
  const uint16_t size = block->header.groupSize;
  uint32_t offset = 0;
  if (!SlotOffset(slot, size, &offset)) return Status::kBadTableEntry;
  const NextWrite group{KIND_DATA, offset, size};
  if (Failed(PublishChange(block, &group))) return Status::kDiskError;
  OwnedBytes &buffer = block->groupBuffer;
  if (!WriteChangedBytes(block, slot, offset)) {
    GroupCacheForget(block, slot);
    return Status::kDiskError;
  }
  SeeUsed(block, slot, GroupUsedBytes(buffer.get()));
  block->groupDirty = 0;
  NoteGroupAsOnDisk(block, slot);
  Status result = Status::kOk;
  if (block->firstKeyChanged) result = WriteFirstKeyRecord(block, buffer.get(), slot);
  CachePut(block, block->cursor.group(), buffer.get() + GROUP_HEADER, shift);
  // A first-key record that could not be written stays marked, so that the
  // next write of the group tries again instead of leaving it stale.
  if (Ok(result)) block->firstKeyChanged = 0;
  block->groupWriteCount++;
  // The bytes written become the slot's copy. A buffer that moves on to
  // another group hands its allocation over instead of its bytes (taking
  // the place's in exchange), once nothing more is taken from them; the
  // bytes are copied when the buffer keeps them, when the exchange finds
  // no memory, and after a failure, which leaves the group in the buffer.
  // They are checked here, where they are still in the processor's
  // caches, so that a later read of the copy need not walk them again; the
  // check takes their entry offsets for the buffer and the copy.
  EntryOffsets *offsets = OffsetsRoom(block) ? &block->offsets : nullptr;
  const bool sound = CheckEntries(size, buffer.get(), offsets) == GroupFault::kNone;
  if (sound && offsets != nullptr && offsets->held) TieOffsets(block);
  block->lentSlot = 0;
  const bool handedOver = bytes == WrittenBytes::kHandedOver && Ok(result) &&
                          GroupCacheTakeBack(block, size, slot, block->groupCopyGeneration, buffer, GroupSource::kWritten);
  if (!handedOver) GroupCacheStore(block, size, slot, buffer.get(), GroupSource::kWritten);
  if (sound) GroupCacheChecked(block, size, slot, offsets);
  // The bytes went to the copy with their allocation.
  if (handedOver) DropOffsets(block);
  return result;
}

}  // namespace

Status WriteGroup(IndexState *block, CacheShift shift) {
  return WriteBufferedGroup(block, shift, WrittenBytes::kCopied);
}

Status WriteFirstKeyRecord(IndexState *block, const uint8_t *group, uint32_t slot) {
  // A dataset without a first-key file has nothing to write; one whose file
  // is named but could not be opened again must not skip the record, or the
  // file keeps a stale first key once it is open again.
  if (block->firstKeyFile <= 0) return block->firstKeyPath[0] != 0 ? Status::kDiskError : Status::kOk;
  const uint32_t size = block->header.firstKeyRecordSize;
  if (size == 0) return Status::kOk;  // a zero-byte write would cut the file
  if (size > MAX_FIRST_KEY_RECORD) return Status::kDiskError;
  uint8_t record[MAX_FIRST_KEY_RECORD] = {};
  const uint8_t *first = group + GROUP_HEADER;
  if (EntryLength(first) != 0 && size >= 3) {
    Put16(record, EntrySegment(first));
    uint32_t keyLength = EntryKeyLength(first);
    if (keyLength > size - 3) keyLength = size - 3;
    std::memcpy(record + 2, EntryKey(first), keyLength);
  }
  uint32_t offset = 0;
  if (!SlotOffset(slot, size, &offset)) return Status::kDiskError;
  const NextWrite firstKey{KIND_FIRST_KEY, offset, size};
  if (Failed(PublishChange(block, &firstKey))) return Status::kDiskError;
  if (!JournaledWrite(block, block->header, KIND_FIRST_KEY, offset, record, size)) {
    DropFirstKeyImage(block);
    return Status::kDiskError;
  }
  NoteFirstKeyWrite(block, offset, record, size);
  block->groupWriteCount++;
  return Status::kOk;
}

Status WriteChangedFirstKey(IndexState *block) {
  if (!block->firstKeyChanged) return Status::kOk;
  const uint8_t *group = block->groupBuffer.get();
  const Status result = WriteFirstKeyRecord(block, group, SlotOf(block->cursor.groupEntry()));
  CachePut(block, block->cursor.group(), group + GROUP_HEADER, CacheShift::kNone);
  if (Ok(result)) block->firstKeyChanged = 0;
  return result;
}

Status LoadFirstGroup(IndexState *block) {
  const Status read = ReadGroup(block, 1, block->header.groupSize);
  // Pending before the first entry; a failed read leaves the offset, and
  // so the place, as it was.
  if (Ok(read)) {
    block->cursor.PendBefore(GROUP_HEADER);
  } else {
    block->cursor.Pend();
  }
  return read;
}

uint16_t LastEntry(IndexState *block) {
  // A group that passed the check ends with its last entry just before the
  // terminator that usedBytes names, as the walk below finds it.
  if (const EntryOffsets *held = HeldOffsets(block)) {
    return held->count == 0 ? GROUP_HEADER : held->at[held->count - 1];
  }
  const uint8_t *g = block->groupBuffer.get();
  const uint32_t size = block->header.groupSize;
  const uint32_t end = GroupUsedBytes(g) >= TERMINATOR_SIZE ? GroupUsedBytes(g) - TERMINATOR_SIZE : 0;
  uint32_t offset = GROUP_HEADER;
  uint32_t last = GROUP_HEADER;
  while (offset < end && offset + 2 <= size) {
    uint32_t length = Get16(g + offset);
    if (length < 6) break;
    last = offset;
    offset += length;
  }
  return static_cast<uint16_t>(last);
}

}  // namespace kor

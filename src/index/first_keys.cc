#include "index/first_keys.h"

#include <algorithm>
#include <cstring>

#include "files/files.h"
#include "files/group_cache.h"
#include "index/group.h"
#include "platform/platform.h"

namespace kor {
namespace {

// Far above the longest legal file (every table entry with the largest
// record): a longer file is not held in memory.
constexpr int64_t MAX_IMAGE = 16 * 1024 * 1024;

bool LoadImage(IndexState *block) {
  if (!block->firstKeyImage.empty()) {
    // A handle that changed is another opening of the file. A stale copy
    // is kept: the searches check it where they rely on it, and bring the
    // records they read from the file into it.
    if (block->firstKeyImageFile == block->firstKeyFile) return true;
    DropFirstKeyImage(block);
  }
  const int64_t length = SeekData(block->firstKeyFile, 0, 2);
  if (length <= 0 || length > MAX_IMAGE) return false;
  const uint32_t size = static_cast<uint32_t>(length);
  OwnedBytes image;
  // Without memory the records are read from the file.
  if (!image.Allocate(size, Fill::kAsIs)) return false;
  if (!ReadAt(block->firstKeyFile, 0, image.get(), size)) return false;
  block->firstKeyImage = std::move(image);
  block->firstKeyImageSize = size;
  block->firstKeyImageFile = block->firstKeyFile;
  block->firstKeyImageStale = 0;
  return true;
}

// Lengthens the copy to size bytes. The new ones up to readEnd are read
// from the file (which others may have lengthened and written since the
// copy was read); the caller fills those after it. False, the copy
// dropped, when they cannot be had.
bool GrowImage(IndexState *block, uint32_t size, uint32_t readEnd) {
  const uint32_t had = block->firstKeyImageSize;
  if (size > block->firstKeyImage.size()) {
    // Room for an eighth more: the file grows by one record at every
    // split, and a copy sized to the byte would be moved whole each time.
    const uint64_t room = std::min<uint64_t>(uint64_t{size} + size / 8, MAX_IMAGE);
    if (!block->firstKeyImage.Resize(static_cast<size_t>(room))) {
      DropFirstKeyImage(block);
      return false;
    }
  }
  if (readEnd > had && !ReadAt(block->firstKeyFile, had, block->firstKeyImage.get() + had, readEnd - had)) {
    DropFirstKeyImage(block);
    return false;
  }
  block->firstKeyImageSize = size;
  return true;
}

bool Covers(const IndexState *block, uint32_t offset, uint32_t size) {
  return offset <= block->firstKeyImageSize && size <= block->firstKeyImageSize - offset;
}

}  // namespace

Status ReadFirstKeyRecord(IndexState *block, uint32_t offset, uint8_t *record, uint32_t size) {
  if (LoadImage(block) && Covers(block, offset, size)) {
    std::memcpy(record, block->firstKeyImage.get() + offset, size);
    return Status::kOk;
  }
  // Beyond the copy the file decides (a short read there is a failure).
  return ReadAt(block->firstKeyFile, offset, record, size) ? Status::kOk : Status::kDiskError;
}

Status ReadFirstKeyFromFile(IndexState *block, uint32_t offset, uint8_t *record, uint32_t size) {
  if (!ReadAt(block->firstKeyFile, offset, record, size)) return Status::kDiskError;
  if (!block->firstKeyImage.empty() && block->firstKeyImageFile == block->firstKeyFile &&
      Covers(block, offset, size)) {
    std::memcpy(block->firstKeyImage.get() + offset, record, size);
  }
  return Status::kOk;
}

bool FirstKeyImageStale(const IndexState *block) {
  return !block->firstKeyImage.empty() && block->firstKeyImageStale != 0;
}

void NoteFirstKeyWrite(IndexState *block, uint32_t offset, const uint8_t *record, uint32_t size) {
  if (block->firstKeyImage.empty()) return;
  const uint64_t end = static_cast<uint64_t>(offset) + size;
  if (block->firstKeyImageFile != block->firstKeyFile || end > MAX_IMAGE) {
    DropFirstKeyImage(block);
    return;
  }
  // A write past the end grew the file; of the new bytes only those before
  // the write's own (others' records) are read.
  if (end > block->firstKeyImageSize && !GrowImage(block, static_cast<uint32_t>(end), offset)) return;
  std::memcpy(block->firstKeyImage.get() + offset, record, size);
}

void NoteFirstKeyReopened(IndexState *block) {
  if (!block->firstKeyImage.empty()) block->firstKeyImageFile = block->firstKeyFile;
}

void NoteFirstKeyLength(IndexState *block, uint32_t length) {
  if (block->firstKeyImage.empty()) return;
  if (block->firstKeyImageFile != block->firstKeyFile || length > MAX_IMAGE) {
    DropFirstKeyImage(block);
  } else if (length > block->firstKeyImageSize) {
    GrowImage(block, length, length);
  } else {
    block->firstKeyImageSize = length;
  }
}

void NoteCountersMoved(IndexState *block) {
  block->firstKeyImageStale = 1;
  GroupCacheDropAll(block);
}

namespace {

// One bit per slot of the groups a table lists as live.
OwnedBytes LiveSlots(const uint32_t *table, uint32_t groups, uint32_t highest) {
  OwnedBytes live;
  if (!live.Allocate(highest / 8 + 1, Fill::kZero)) return live;
  for (uint32_t p = 0; p < groups; ++p) {
    const uint32_t slot = SlotOf(table[p]);
    live[slot / 8] = static_cast<uint8_t>(live[slot / 8] | (1u << (slot % 8)));
  }
  return live;
}

bool IsLive(const OwnedBytes &live, uint32_t slot) { return (live[slot / 8] & (1u << (slot % 8))) != 0; }

// Beyond this many differing entries the tables are compared slot by slot
// through bit maps rather than entry by entry.
constexpr uint32_t FEW_DIFFERENCES = 64;

// How many entries from old[i] and new[j] on name the same slots.
uint32_t SameRun(const uint32_t *oldTable, uint32_t i, uint32_t oldGroups, const uint32_t *newTable,
                 uint32_t j, uint32_t newGroups) {
  constexpr uint32_t BLOCK = 16;
  uint32_t run = 0;
  // Whole blocks of identical entries first (the bulk of the tables).
  while (i + run + BLOCK <= oldGroups && j + run + BLOCK <= newGroups &&
         std::memcmp(oldTable + i + run, newTable + j + run, BLOCK * sizeof(uint32_t)) == 0) {
    run += BLOCK;
  }
  while (i + run < oldGroups && j + run < newGroups &&
         SlotOf(oldTable[i + run]) == SlotOf(newTable[j + run])) {
    ++run;
  }
  return run;
}

// The common case: other processes split or removed a few groups, so the new
// table is the old one with a few entries put in (splits) and taken out
// (removals). The tables are walked side by side; an entry the other table
// does not have at that place is noted as put in or taken out, and a slot
// noted both ways (a removed group's slot taken again by a split) stays
// live. False, for the bit maps, when the tables differ in more places.
// With a damaged table that names a slot twice this may list a slot whose
// liveness did not change; reading its record again is harmless.
bool FewChanges(const uint32_t *oldTable, uint32_t oldGroups, const uint32_t *newTable,
                uint32_t newGroups, uint32_t *slots, uint32_t *count) {
  uint32_t takenOut[FEW_DIFFERENCES], putIn[FEW_DIFFERENCES];
  uint32_t outs = 0, ins = 0;
  uint32_t i = 0, j = 0;
  for (;;) {
    const uint32_t run = SameRun(oldTable, i, oldGroups, newTable, j, newGroups);
    i += run;
    j += run;
    if (i == oldGroups && j == newGroups) break;
    if (outs + ins + 2 > FEW_DIFFERENCES) return false;
    const bool oldLeft = i < oldGroups, newLeft = j < newGroups;
    // An entry put in has the old table's next entry after it; one taken
    // out, the new table's.
    const bool putInHere = newLeft && (!oldLeft || (j + 1 < newGroups &&
                                                    SlotOf(newTable[j + 1]) == SlotOf(oldTable[i])));
    const bool takenOutHere = oldLeft && (!newLeft || (i + 1 < oldGroups &&
                                                       SlotOf(oldTable[i + 1]) == SlotOf(newTable[j])));
    if (putInHere) {
      putIn[ins++] = SlotOf(newTable[j++]);
    } else if (takenOutHere) {
      takenOut[outs++] = SlotOf(oldTable[i++]);
    } else {
      // One taken out where another was put in.
      takenOut[outs++] = SlotOf(oldTable[i++]);
      putIn[ins++] = SlotOf(newTable[j++]);
    }
  }
  std::sort(takenOut, takenOut + outs);
  std::sort(putIn, putIn + ins);
  uint32_t *end = std::set_symmetric_difference(takenOut, takenOut + outs, putIn, putIn + ins, slots);
  *count = static_cast<uint32_t>(std::unique(slots, end) - slots);
  return true;
}

}  // namespace

bool SlotsOfChangedLiveness(const uint32_t *oldTable, uint32_t oldGroups, const uint32_t *newTable,
                            uint32_t newGroups, OwnedArray<uint32_t> *slots, uint32_t *count) {
  *count = 0;
  uint32_t few[FEW_DIFFERENCES];
  if (FewChanges(oldTable, oldGroups, newTable, newGroups, few, count)) {
    if (!slots->Allocate(*count + 1u, Fill::kAsIs)) return false;
    std::copy(few, few + *count, slots->get());
  } else {
    uint32_t highest = 0;
    for (uint32_t p = 0; p < oldGroups; ++p) highest = std::max(highest, SlotOf(oldTable[p]));
    for (uint32_t p = 0; p < newGroups; ++p) highest = std::max(highest, SlotOf(newTable[p]));
    const OwnedBytes wasLive = LiveSlots(oldTable, oldGroups, highest);
    const OwnedBytes isLive = LiveSlots(newTable, newGroups, highest);
    if (wasLive.empty() || isLive.empty() || !slots->Allocate(highest + 1u, Fill::kAsIs)) return false;
    for (uint32_t slot = 1; slot <= highest; ++slot) {
      if (IsLive(wasLive, slot) != IsLive(isLive, slot)) (*slots)[(*count)++] = slot;
    }
  }
  // Slot 0 names no group.
  if (*count > 0 && (*slots)[0] == 0) {
    std::copy(slots->get() + 1, slots->get() + *count, slots->get());
    --*count;
  }
  return true;
}

void NoteTableReread(IndexState *block, const uint32_t *oldTable, uint32_t oldGroups,
                     const uint32_t *newTable) {
  const uint32_t size = block->header.firstKeyRecordSize;
  const uint32_t newGroups = block->header.groupCount;
  if (block->firstKeyImage.empty() || oldTable == nullptr || newTable == nullptr || size == 0 ||
      size > MAX_FIRST_KEY_RECORD) {
    return;
  }
  // Slots that others added to the table lie past the copy's end: read too;
  // slots they cut off leave it.
  const uint64_t length = (static_cast<uint64_t>(newGroups) + block->header.spareGroups) * size;
  if (length < block->firstKeyImageSize) block->firstKeyImageSize = static_cast<uint32_t>(length);
  const uint32_t known = block->firstKeyImageSize;
  const auto grown = static_cast<uint32_t>(length);
  if (length > known && (length > MAX_IMAGE || !GrowImage(block, grown, grown))) {
    DropFirstKeyImage(block);
    return;
  }
  // A slot that became a group, or stopped being one, was rewritten there.
  OwnedArray<uint32_t> slots;
  uint32_t count = 0;
  bool ok = SlotsOfChangedLiveness(oldTable, oldGroups, newTable, newGroups, &slots, &count);
  uint8_t record[MAX_FIRST_KEY_RECORD];
  for (uint32_t i = 0; ok && i < count; ++i) {
    const uint64_t offset = static_cast<uint64_t>(slots[i] - 1) * size;
    if (offset >= known) continue;
    ok = Ok(ReadFirstKeyFromFile(block, static_cast<uint32_t>(offset), record, size));
  }
  if (!ok) DropFirstKeyImage(block);
}

void DropFirstKeyImage(IndexState *block) {
  block->firstKeyImage.Reset();
  block->firstKeyImageSize = 0;
  block->firstKeyImageFile = 0;
  block->firstKeyImageStale = 0;
}

}  // namespace kor

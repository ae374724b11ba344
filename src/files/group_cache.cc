#include "files/group_cache.h"

#include <cstring>
#include <utility>

#include "format/layout.h"
#include "platform/platform.h"

namespace kor {

plat::Setting<uint32_t> gGroupCacheKilobytes = 65536;

void LoadGroupCacheSetting() {
  gGroupCacheKilobytes = plat::ProfileInt("Options", "GroupCacheKilobytes", 65536);
}

namespace {

// In the shared modes the copies are the slots' bytes only while no other
// process changed the dataset: a refresh that finds the counters moved drops
// them all (GroupCacheDropAll) by moving to a new generation, so that a
// dataset that others change all the time costs a copy of each group read
// and nothing per change. Copies of an older generation count as empty.
bool InUse(const GroupCopies *copies, uint16_t groupSize) {
  return copies->groupCacheKilobytes != 0 && groupSize >= MIN_GROUP_SIZE;
}

// The slot the copy holds, 0 when it holds none.
uint32_t SlotHeld(const GroupCopies *copies, const GroupCopy &copy) {
  return copy.generation == copies->groupCopyGeneration ? copy.slot : 0;
}

// The table of copies, made at first use: one entry per groupSize bytes of
// the budget.
GroupCopy *Table(GroupCopies *copies, uint16_t groupSize) {
  if (!copies->groupCopies.empty()) return copies->groupCopies.get();
  const uint64_t entries = static_cast<uint64_t>(copies->groupCacheKilobytes) * 1024u / groupSize;
  if (entries == 0) return nullptr;
  // Never more entries than the data file can have slots.
  const uint32_t count = entries > MAX_GROUPS ? MAX_GROUPS : static_cast<uint32_t>(entries);
  if (!copies->groupCopies.Allocate(count, Fill::kZero)) return nullptr;
  copies->groupCopySize = groupSize;
  return copies->groupCopies.get();
}

GroupCopy *EntryFor(GroupCopies *copies, uint16_t groupSize, uint32_t slot) {
  if (slot == 0 || !InUse(copies, groupSize)) return nullptr;
  GroupCopy *table = Table(copies, groupSize);
  if (table == nullptr || copies->groupCopySize != groupSize) return nullptr;
  return &table[(slot - 1) % copies->groupCopies.size()];
}

// Keeps a copy of the given offsets as the copy's; without memory for them
// the copy simply has none. The room is rounded up, so that a group that
// gains a few entries is not given a new allocation each time.
void KeepOffsets(GroupCopy &copy, const EntryOffsets *offsets) {
  copy.offsets.held = false;
  if (offsets == nullptr || !offsets->held) return;
  const size_t count = offsets->count;
  if (copy.offsets.at.size() < count || copy.offsets.at.empty()) {
    if (!copy.offsets.at.Allocate((count | 63u) + 1u, Fill::kAsIs)) return;
  }
  if (count != 0) std::memcpy(copy.offsets.at.get(), offsets->at.get(), count * sizeof(uint16_t));
  copy.offsets.count = offsets->count;
  copy.offsets.held = true;
}

// Gives the copy's offsets, when it holds some, to offsets.
void GiveOffsets(const GroupCopy &copy, EntryOffsets *offsets) {
  if (offsets == nullptr) return;
  offsets->held = false;
  if (!copy.checked || !copy.offsets.held || offsets->at.size() < copy.offsets.count) return;
  if (copy.offsets.count != 0) {
    std::memcpy(offsets->at.get(), copy.offsets.at.get(), copy.offsets.count * sizeof(uint16_t));
  }
  offsets->count = copy.offsets.count;
  offsets->held = true;
}

}  // namespace

bool GroupCacheRead(GroupCopies *copies, uint16_t groupSize, uint32_t slot, uint8_t *buffer,
                    uint32_t length, bool *checked, EntryOffsets *offsets) {
  GroupCopy *copy = EntryFor(copies, groupSize, slot);
  if (copy == nullptr || SlotHeld(copies, *copy) != slot || length > copies->groupCopySize) return false;
  std::memcpy(buffer, copy->bytes.get(), length);
  if (checked != nullptr) *checked = copy->checked;
  GiveOffsets(*copy, offsets);
  return true;
}

void GroupCacheChecked(GroupCopies *copies, uint16_t groupSize, uint32_t slot, const EntryOffsets *offsets) {
  GroupCopy *copy = EntryFor(copies, groupSize, slot);
  if (copy == nullptr || SlotHeld(copies, *copy) != slot) return;
  copy->checked = true;
  KeepOffsets(*copy, offsets);
}

void GroupCacheStore(GroupCopies *copies, uint16_t groupSize, uint32_t slot, const uint8_t *bytes,
                     GroupSource source, const EntryOffsets *offsets) {
  GroupCopy *copy = EntryFor(copies, groupSize, slot);
  if (copy == nullptr) return;
  const uint32_t held = SlotHeld(copies, *copy);
  if (source == GroupSource::kRead && held != 0 && held != slot) return;
  // Without memory the slot is simply not kept.
  if (copy->bytes.empty() && !copy->bytes.Allocate(copies->groupCopySize, Fill::kAsIs)) {
    copy->slot = 0;
    return;
  }
  std::memcpy(copy->bytes.get(), bytes, copies->groupCopySize);
  copy->slot = slot;
  copy->generation = copies->groupCopyGeneration;
  copy->checked = source == GroupSource::kRead;
  KeepOffsets(*copy, copy->checked ? offsets : nullptr);
}

bool GroupCacheLend(GroupCopies *copies, uint16_t groupSize, uint32_t slot, OwnedBytes &buffer, bool *checked,
                    EntryOffsets *offsets) {
  GroupCopy *copy = EntryFor(copies, groupSize, slot);
  if (copy == nullptr || SlotHeld(copies, *copy) != slot || copy->bytes.size() != buffer.size()) return false;
  std::swap(copy->bytes, buffer);
  copy->slot = 0;
  *checked = copy->checked;
  GiveOffsets(*copy, offsets);
  return true;
}

bool GroupCacheTakeBack(GroupCopies *copies, uint16_t groupSize, uint32_t slot, uint32_t generation,
                        OwnedBytes &buffer, GroupSource source, const EntryOffsets *offsets) {
  GroupCopy *copy = EntryFor(copies, groupSize, slot);
  if (copy == nullptr || generation != copies->groupCopyGeneration || buffer.size() != copies->groupCopySize) {
    return false;
  }
  if (source == GroupSource::kRead && SlotHeld(copies, *copy) != 0) return false;
  // A place never used has no allocation to give the buffer in exchange;
  // without memory the bytes stay with the buffer alone.
  if (copy->bytes.size() != buffer.size() && !copy->bytes.Allocate(buffer.size(), Fill::kAsIs)) return false;
  std::swap(copy->bytes, buffer);
  copy->slot = slot;
  copy->generation = generation;
  copy->checked = source == GroupSource::kRead;
  KeepOffsets(*copy, copy->checked ? offsets : nullptr);
  return true;
}

void GroupCacheForget(GroupCopies *copies, uint32_t slot) {
  if (copies->groupCopies.empty() || slot == 0) return;
  GroupCopy &copy = copies->groupCopies[(slot - 1) % copies->groupCopies.size()];
  if (copy.slot == slot) copy.slot = 0;
}

void GroupCacheDropAll(GroupCopies *copies) {
  // After four thousand million generations an old copy's could come
  // round again: then the slots are emptied for real.
  if (++copies->groupCopyGeneration == 0) GroupCacheCut(copies, 0);
}

void GroupCacheCut(GroupCopies *copies, uint32_t slots) {
  for (size_t i = 0; i < copies->groupCopies.size(); ++i) {
    if (copies->groupCopies[i].slot > slots) copies->groupCopies[i].slot = 0;
  }
}

void GroupCacheFree(GroupCopies *copies) {
  copies->groupCopies.Reset();
  copies->groupCopySize = 0;
}

}  // namespace kor

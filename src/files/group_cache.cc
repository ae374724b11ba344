#include "files/group_cache.h"

#include <cstring>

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
bool InUse(const DatasetControlBlock *block) {
  return block->groupCacheKilobytes != 0 && block->header.groupSize >= MIN_GROUP_SIZE;
}

// The slot the copy holds, 0 when it holds none.
uint32_t SlotHeld(const DatasetControlBlock *block, const GroupCopy &copy) {
  return copy.generation == block->groupCopyGeneration ? copy.slot : 0;
}

// The table of copies, made at first use: one entry per groupSize bytes of
// the budget.
GroupCopy *Table(DatasetControlBlock *block) {
  if (!block->groupCopies.empty()) return block->groupCopies.get();
  const uint64_t entries =
      static_cast<uint64_t>(block->groupCacheKilobytes) * 1024u / block->header.groupSize;
  if (entries == 0) return nullptr;
  // Never more entries than the data file can have slots.
  const uint32_t count = entries > MAX_GROUPS ? MAX_GROUPS : static_cast<uint32_t>(entries);
  if (!block->groupCopies.Allocate(count, Fill::kZero)) return nullptr;
  block->groupCopySize = block->header.groupSize;
  return block->groupCopies.get();
}

GroupCopy *EntryFor(DatasetControlBlock *block, uint32_t slot) {
  if (slot == 0 || !InUse(block)) return nullptr;
  GroupCopy *table = Table(block);
  if (table == nullptr || block->groupCopySize != block->header.groupSize) return nullptr;
  return &table[(slot - 1) % block->groupCopies.size()];
}

}  // namespace

bool GroupCacheRead(DatasetControlBlock *block, uint32_t slot, uint8_t *buffer, uint32_t length,
                    bool *checked) {
  GroupCopy *copy = EntryFor(block, slot);
  if (copy == nullptr || SlotHeld(block, *copy) != slot || length > block->groupCopySize) return false;
  std::memcpy(buffer, copy->bytes.get(), length);
  if (checked != nullptr) *checked = copy->checked;
  return true;
}

void GroupCacheChecked(DatasetControlBlock *block, uint32_t slot) {
  GroupCopy *copy = EntryFor(block, slot);
  if (copy != nullptr && SlotHeld(block, *copy) == slot) copy->checked = true;
}

void GroupCacheStore(DatasetControlBlock *block, uint32_t slot, const uint8_t *bytes,
                     GroupSource source) {
  GroupCopy *copy = EntryFor(block, slot);
  if (copy == nullptr) return;
  const uint32_t held = SlotHeld(block, *copy);
  if (source == GroupSource::kRead && held != 0 && held != slot) return;
  // Without memory the slot is simply not kept.
  if (copy->bytes.empty() && !copy->bytes.Allocate(block->groupCopySize, Fill::kAsIs)) {
    copy->slot = 0;
    return;
  }
  std::memcpy(copy->bytes.get(), bytes, block->groupCopySize);
  copy->slot = slot;
  copy->generation = block->groupCopyGeneration;
  copy->checked = source == GroupSource::kRead;
}

void GroupCacheForget(DatasetControlBlock *block, uint32_t slot) {
  if (block->groupCopies.empty() || slot == 0) return;
  GroupCopy &copy = block->groupCopies[(slot - 1) % block->groupCopies.size()];
  if (copy.slot == slot) copy.slot = 0;
}

void GroupCacheDropAll(DatasetControlBlock *block) {
  // After four thousand million generations an old copy's could come
  // round again: then the slots are emptied for real.
  if (++block->groupCopyGeneration == 0) GroupCacheCut(block, 0);
}

void GroupCacheCut(DatasetControlBlock *block, uint32_t slots) {
  for (size_t i = 0; i < block->groupCopies.size(); ++i) {
    if (block->groupCopies[i].slot > slots) block->groupCopies[i].slot = 0;
  }
}

void GroupCacheFree(DatasetControlBlock *block) {
  block->groupCopies.Reset();
  block->groupCopySize = 0;
}

}  // namespace kor

// The kept entries laid afresh. Writers that went on over a change that a
// dead writer left half done can leave groups whose entries do not rise
// from one group to the next; the units (records, secondary and dictionary
// entries) are then put in key order, the latest version of a key kept.
// A writer that died between a record and its secondary entries, or
// between the removal of an old entry and the insertion of the new one,
// leaves entries that name no record, disagree with their record, or are
// missing: the rebuild takes every record's values by the key definitions,
// as a put does, and when the entries in the groups are not exactly those,
// drops them all and makes them anew. Either way the groups are packed
// afresh, every other entry as it was.
#include "repair/rebuild_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fields/key_definitions.h"
#include "records/record_io.h"
#include "repair/entry_order.h"
#include "repair/repair_io.h"

namespace kor::repair {
namespace {

// One secondary entry's key: prefix, value, separator and primary key.
struct EntryKeyText {
  uint8_t length;
  uint8_t bytes[255];
};

bool KeyBefore(const EntryKeyText &a, const EntryKeyText &b) {
  return CompareKeyBytes(a.bytes, a.length, b.bytes, b.length) < 0;
}

// A growing array of entry keys: the first count of the allocation's.
struct KeyList {
  OwnedArray<EntryKeyText> keys;
  uint32_t count = 0;
  bool Add(const uint8_t *key, uint32_t length) {
    if (count == keys.size() && !keys.Resize(count == 0 ? 256 : count * 2)) return false;
    keys[count].length = static_cast<uint8_t>(length);
    std::memcpy(keys[count].bytes, key, length);
    ++count;
    return true;
  }
  void Sort() { std::sort(keys.get(), keys.get() + count, KeyBefore); }
};

// The key definitions as the dataset's notes hold them, parsed into a block
// of their own (only its header and key table are used).
struct Definitions {
  Owned<DatasetControlBlock> block;
  // False when there are no secondary keys to make entries for (or no
  // definitions that can be read, which the result's check then refuses).
  bool Load(const MapHeader &header) {
    block = Owned<DatasetControlBlock>::Make();
    if (!block) return false;
    std::memcpy(&block->header, &header, sizeof header);
    return LoadKeyDefinitions(block.get()) && block->keyCount > 1;
  }
  bool IsSecondary(const uint8_t *entry) const {
    int16_t d = 0;
    return IsSecondaryPrefix(block->keyTable.get(), block->keyCount, EntryKey(entry)[0], &d);
  }
};

// The kept entries in walk order, taken as units: a record's pieces (or a
// whole entry) from its first segment on. After the mending every chain
// is whole, so each unit is one record, one secondary entry or one
// dictionary entry.
struct Unit {
  uint32_t first;  // index of its first entry
  uint32_t count;
};

class EntryList {
 public:
  bool Gather(Rebuild *r) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < r->keptCount; ++i) {
      const uint8_t *g = GroupOf(r, r->kept[i]);
      for (const uint8_t *e = g + GROUP_HEADER; EntryLength(e) != 0; e += EntryLength(e)) ++n;
    }
    if (!entries_.Allocate(n + 1, Fill::kAsIs) || !units_.Allocate(n + 1, Fill::kAsIs)) return false;
    for (uint32_t i = 0; i < r->keptCount; ++i) {
      const uint8_t *g = GroupOf(r, r->kept[i]);
      for (const uint8_t *e = g + GROUP_HEADER; EntryLength(e) != 0; e += EntryLength(e)) {
        if (IsFirstSegment(EntrySegment(e)) || units == 0) units_[units++] = Unit{entries, 0};
        entries_[entries++] = e;
        ++units_[units - 1].count;
      }
    }
    return true;
  }

  const uint8_t *Head(const Unit &u) const { return entries_[u.first]; }

  // Puts the units in key order (a stable sort, so that of two versions of
  // one record the one later in the walk stays later) and keeps only the
  // last of each key: a replacement stores the new version after the old
  // one. True when anything moved or went.
  bool SortAndKeepLatest() {
    bool ordered = true;
    for (uint32_t i = 1; i < units && ordered; ++i) ordered = CompareEntryKeys(Head(units_[i - 1]), Head(units_[i])) < 0;
    if (ordered) return false;
    std::stable_sort(units_.get(), units_.get() + units,
                     [this](const Unit &a, const Unit &b) { return CompareEntryKeys(Head(a), Head(b)) < 0; });
    uint32_t to = 0;
    for (uint32_t i = 0; i < units; ++i) {
      if (to > 0 && CompareEntryKeys(Head(units_[to - 1]), Head(units_[i])) == 0) --to;
      units_[to++] = units_[i];
    }
    units = to;
    return true;
  }

  // The record that a data unit holds, as a PackedRecord with its length
  // word in area (65538 bytes); false when it is longer than any record.
  bool Assemble(const Unit &u, uint8_t *area) const {
    uint32_t total = 0;
    for (uint32_t i = 0; i < u.count; ++i) {
      const uint8_t *e = entries_[u.first + i];
      if (total + EntryDataLength(e) > 65535u) return false;
      std::memcpy(area + 2 + total, EntryData(e), EntryDataLength(e));
      total += EntryDataLength(e);
    }
    Put16(area, static_cast<uint16_t>(total));
    return true;
  }

  template <typename Each>
  void ForEntries(const Unit &u, Each each) const {
    for (uint32_t i = 0; i < u.count; ++i) each(entries_[u.first + i]);
  }

  OwnedArray<Unit> units_;
  uint32_t units = 0;

 private:
  OwnedArray<const uint8_t *> entries_;
  uint32_t entries = 0;
};

// The secondary entries the units hold, and those their records give.
bool GatherSecondary(const EntryList &list, Definitions &defs, KeyList *held, KeyList *made) {
  OwnedBytes record;
  if (!record.Allocate(2u + 65536u, Fill::kAsIs)) return false;
  uint8_t *area = record.get();
  DatasetControlBlock *block = defs.block.get();
  bool done = true;
  for (uint32_t i = 0; done && i < list.units; ++i) {
    const uint8_t *head = list.Head(list.units_[i]);
    if (defs.IsSecondary(head)) {
      done = held->Add(EntryKey(head), EntryKeyLength(head));
      continue;
    }
    if (EntryKey(head)[0] != PRIMARY_KEY_PREFIX) continue;
    if (!list.Assemble(list.units_[i], area)) continue;  // the result's check refuses it
    uint8_t primary[ENTRY_KEY_BUFFER] = {}, key[ENTRY_KEY_BUFFER] = {};
    std::memcpy(primary, EntryKey(head) + 1, EntryKeyLength(head) - 1u);
    ClearKeyEntries(block->keyTable.get(), block->keyCount);
    // A record of 0 bytes has no values; one that does not follow the
    // definitions yields the values that could be taken, as in a put.
    if (Get16(area) != 0) (void)ExtractSecondaryKeys(block->keyTable.get(), block->keyCount, area, block->definitionText, KeyValues::kOld);
    for (int16_t d = 1; done && d < block->keyCount; ++d) {
      if (SecondaryEntryKey(block->keyTable[d], primary, key)) {
        done = made->Add(key, static_cast<uint32_t>(std::strlen(reinterpret_cast<char *>(key))));
      }
    }
  }
  return done;
}

bool SameEntries(const KeyList &held, const KeyList &made) {
  if (held.count != made.count) return false;
  for (uint32_t i = 0; i < held.count; ++i) {
    const EntryKeyText &a = held.keys[i], &b = made.keys[i];
    if (CompareKeyBytes(a.bytes, a.length, b.bytes, b.length) != 0) return false;
  }
  return true;
}

// Lays entries into groups one after the other, as full as they go; with
// out nullptr it only counts the groups.
class Packer {
 public:
  Packer(uint16_t groupSize, uint8_t *out) : size_(groupSize), out_(out) {}
  void Add(const uint8_t *entry, uint16_t length) {
    if (at_ + length + TERMINATOR_SIZE > size_) Close();
    if (out_ != nullptr) std::memcpy(Current() + at_, entry, length);
    at_ += length;
    if (IsLastSegment(Get16(entry + 2))) {
      ++chains_;
      if (entry[5] == PRIMARY_KEY_PREFIX) ++primaries_;
    }
  }
  // Ends the last group (an empty one when no entry came); returns the count.
  uint32_t Finish() {
    Close();
    return groups_;
  }
  uint32_t chains() const { return chains_; }
  uint32_t primaries() const { return primaries_; }

 private:
  uint8_t *Current() { return out_ + static_cast<size_t>(groups_) * size_; }
  void Close() {
    if (at_ == GROUP_HEADER && groups_ > 0) return;
    if (out_ != nullptr) SetGroupUsedBytes(Current(), static_cast<uint16_t>(at_ + TERMINATOR_SIZE));
    ++groups_;
    at_ = GROUP_HEADER;
  }
  uint16_t size_;
  uint8_t *out_;
  uint32_t at_ = GROUP_HEADER;
  uint32_t groups_ = 0;
  uint32_t chains_ = 0, primaries_ = 0;
};

// Every unit but the old secondary entries (when made holds their
// replacements), merged in key order with the entries the records give.
template <typename Sink>
void MergeEntries(const EntryList &list, const Definitions &defs, const KeyList *made, Sink sink) {
  uint8_t entry[5 + 255];
  uint32_t next = 0;
  auto madeUntil = [&](const uint8_t *bound) {
    for (; made != nullptr && next < made->count; ++next) {
      const EntryKeyText &k = made->keys[next];
      if (bound != nullptr && CompareKeyBytes(k.bytes, k.length, EntryKey(bound), EntryKeyLength(bound)) >= 0) return;
      const uint16_t length = static_cast<uint16_t>(k.length + 5u);
      Put16(entry, length);
      Put16(entry + 2, 0xFFFF);
      entry[4] = k.length;
      std::memcpy(entry + 5, k.bytes, k.length);
      sink(entry, length);
    }
  };
  for (uint32_t i = 0; i < list.units; ++i) {
    const uint8_t *head = list.Head(list.units_[i]);
    if (made != nullptr && defs.IsSecondary(head)) continue;
    madeUntil(head);
    list.ForEntries(list.units_[i], [&](const uint8_t *e) { sink(e, EntryLength(e)); });
  }
  madeUntil(nullptr);
}

// Grows the slot tables when the packed groups need more slots than the
// data file had.
bool MakeRoom(Rebuild *r, uint32_t groups) {
  if (groups <= r->total) return true;
  if (!r->slots.Resize(groups)) return false;
  std::memset(&r->slots[r->total], 0, sizeof(SlotInfo) * (groups - r->total));
  if (!r->table.Resize(groups)) return false;
  r->total = groups;
  return true;
}

Status Repack(Rebuild *r, const EntryList &list, const Definitions &defs, const KeyList *made) {
  const uint16_t size = r->header.groupSize;
  Packer counter(size, nullptr);
  MergeEntries(list, defs, made, [&](const uint8_t *e, uint16_t length) { counter.Add(e, length); });
  const uint32_t groups = counter.Finish();
  OwnedBytes packed;
  OwnedArray<uint32_t> kept;
  if (!packed.Allocate(static_cast<size_t>(groups) * size, Fill::kZero) || !kept.Allocate(groups, Fill::kAsIs) ||
      groups > MAX_SLOTS || !MakeRoom(r, groups)) {
    return kFixTableMemory;
  }
  Packer packer(size, packed.get());
  MergeEntries(list, defs, made, [&](const uint8_t *e, uint16_t length) { packer.Add(e, length); });
  packer.Finish();
  // The list points into the old groups, which go only now.
  r->groups = std::move(packed);
  r->kept = std::move(kept);
  for (uint32_t i = 0; i < groups; ++i) r->kept[i] = i;
  r->candidates = r->keptCount = groups;
  r->rewriteData = true;
  r->chains = packer.chains();
  r->primaries = packer.primaries();
  return Status::kOk;
}

}  // namespace

Status RelayEntries(Rebuild *r) {
  EntryList list;
  if (!list.Gather(r)) return kFixTableMemory;
  const bool moved = list.SortAndKeepLatest();
  Definitions defs;
  const bool secondary = defs.Load(r->header);
  if (!defs.block) return kFixTableMemory;
  KeyList held, made;
  if (secondary) {
    if (!GatherSecondary(list, defs, &held, &made)) return kFixTableMemory;
    held.Sort();
    made.Sort();
  }
  const bool remake = secondary && !SameEntries(held, made);
  if (!moved && !remake) return Status::kOk;
  return Repack(r, list, defs, remake ? &made : nullptr);
}

}  // namespace kor::repair

// KorFix: rebuilds a dataset's group table and first-key file from the
// groups in its data file, and mends what a writer that died inside a
// change leaves among the live groups: copies of one group in two slots,
// entries that two groups both hold, empty groups, pieces of a record
// without the rest of it, two versions of one record, and counters that
// disagree with the entries. This file reads the slots, orders the live
// groups and mends them; relay.cc lays the entries afresh where they are
// out of order and makes the secondary entries anew; result.cc writes the
// new file set, checks it and renames it into place.
#include "repair/repair.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dataset/dataset.h"
#include "files/files.h"
#include "files/journal.h"
#include "files/pump.h"
#include "format/key_text.h"
#include "index/group.h"
#include "korbase.h"
#include "repair/entry_order.h"
#include "repair/rebuild_state.h"
#include "repair/repair_io.h"

namespace kor::repair {
namespace {

// Set by CancelRebuild (KorFix with mode -1), typically from a posted
// message that the walk's pump dispatches; cleared whenever a rebuild ends.
// Per thread: the call cancels the rebuild running on its own thread.
thread_local bool gRebuildCancel = false;

constexpr char NEW_SET_MARK[] = "~fix";

// The files are named by the same rule as everywhere else in the library
// (a name such as CUST.DAT gives CUST.DAm), so that the rebuild always works
// on the file set that create and open use. The new set's data path is the data path with the mark before its
// extension (the last four bytes, which every data path ends with); its
// other files follow from it by the library's own rule.
bool DerivePaths(const char *name, FixPaths *paths) {
  if (!DeriveExistingDataPath(name, paths->data)) return false;
  DeriveSiblingPath(paths->data, KIND_MAP, paths->map);
  DeriveSiblingPath(paths->data, KIND_FIRST_KEY, paths->firstKey);
  const size_t length = std::strlen(paths->data);
  if (length < 4 || length + sizeof NEW_SET_MARK > PATH_BUFFER) return false;
  std::snprintf(paths->newData, PATH_BUFFER, "%.*s%s%s", static_cast<int>(length - 4), paths->data,
                NEW_SET_MARK, paths->data + length - 4);
  DeriveSiblingPath(paths->newData, KIND_MAP, paths->newMap);
  DeriveSiblingPath(paths->newData, KIND_FIRST_KEY, paths->newFirstKey);
  DeriveSiblingPath(paths->newData, KIND_LOCK, paths->newLock);
  DeriveSiblingPath(paths->newData, KIND_JOURNAL, paths->newJournal);
  std::memcpy(paths->committedKeep, paths->newMap, PATH_BUFFER);
  std::memcpy(paths->committedDrop, paths->newMap, PATH_BUFFER);
  paths->committedKeep[length + sizeof NEW_SET_MARK - 2] = 'c';
  paths->committedDrop[length + sizeof NEW_SET_MARK - 2] = 'n';
  return true;
}

// The live part of the old table, when the map file holds it: it gives
// the groups' order where first keys cannot (two versions of one record
// side by side begin groups with the same key and piece numbers).
void ReadOldTable(Rebuild *r, FileHandle map) {
  const uint32_t count = r->header.groupCount;
  if (count == 0) return;
  if (!r->oldTable.Allocate(count, Fill::kAsIs)) return;
  if (!ReadExactly(map, GROUP_TABLE_OFFSET, r->oldTable.get(), sizeof(uint32_t) * count)) {
    r->oldTable.Reset();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) r->oldTable[i] = Get32(reinterpret_cast<const uint8_t *>(&r->oldTable[i]));
}

// Reads the old header. Its signature is not compared (it is written anew),
// but a header whose geometry cannot describe any data file is refused.
Status ReadHeader(Rebuild *r) {
  FileHandle map = OpenForReading(r->paths.map);
  if (map == plat::kNoFile) return kFixMapOpen;
  const bool whole = ReadExactly(map, 0, &r->header, MAP_HEADER_SIZE);
  if (whole) ReadOldTable(r, map);
  CloseHandle(&map);
  if (!whole) return Status::kBadFile;
  const MapHeader &h = r->header;
  if (h.groupSize < MIN_GROUP_SIZE || h.groupSize > MAX_GROUP_SIZE) return Status::kBadFile;
  if (h.firstKeyRecordSize < 3 || h.firstKeyRecordSize > MAX_FIRST_KEY_RECORD) {
    return Status::kBadFile;
  }
  // The notes hold the key definitions. A capacity that cannot hold the
  // notes in use (no open reads them then) is set back to the standard one
  // when they fit it; a count of notes in use that no header can have is
  // damage the rebuild cannot tell from data, and is refused.
  if (h.notesUsed < 0 || h.notesUsed > NOTES_CAPACITY) return Status::kBadFile;
  if (h.notesCapacity < h.notesUsed || h.notesCapacity < 1) r->header.notesCapacity = NOTES_CAPACITY;
  return Status::kOk;
}

// The slots are the whole groups the data file holds: the old groupCount
// and spareGroups add up to exactly that count.
Status OpenDataStream(Rebuild *r) {
  r->data = OpenForReading(r->paths.data);
  if (r->data == plat::kNoFile) return kFixDataOpen;
  const int64_t length = LengthOf(r->data);
  if (length < 0) return kFixSeek;
  uint64_t slots = static_cast<uint64_t>(length) / r->header.groupSize;
  // Without a single whole slot there is not even a first group to read.
  if (slots == 0) return kFixRead;
  if (slots > MAX_SLOTS) return Status::kBadFile;
  r->total = static_cast<uint32_t>(slots);
  return Status::kOk;
}

Status AllocateTables(Rebuild *r) {
  if (!r->slots.Allocate(r->total, Fill::kZero) || !r->table.Allocate(r->total, Fill::kZero)) {
    return kFixTableMemory;
  }
  return Status::kOk;
}

// Reads the first 512 bytes of slot i (more than any first entry needs:
// its key ends before byte 265) and notes its first entry.
Status ReadSlot(Rebuild *r, uint32_t i) {
  uint8_t group[PARTIAL_READ];
  if (!ReadExactly(r->data, static_cast<uint64_t>(i) * r->header.groupSize, group, sizeof group)) {
    return kFixRead;
  }
  SlotInfo &slot = r->slots[i];
  slot.empty = Get16(group + 4) == 0;
  if (!slot.empty) {
    slot.segment = Get16(group + 6);
    slot.keyLength = group[8];
    std::memcpy(slot.key, group + 9, slot.keyLength);
    slot.key[slot.keyLength] = 0;
  }
  return Status::kOk;
}

Status WalkSlots(Rebuild *r) {
  for (uint32_t i = 0; i < r->total; ++i) {
    if (i % 5 != 0) PumpMessage();
    if (gRebuildCancel) return Status::kInterrupted;
    Status code = ReadSlot(r, i);
    if (Failed(code)) return code;
  }
  return Status::kOk;
}

// Group order: first keys as the index compares them (ignoring case);
// for one key the order the old table gives them, since the groups of two
// versions of one record begin with the same key and pieces; then the
// pieces of a record in segment order (0xFFFF is a whole record and counts
// as 1), then the slot, so that the order is total.
struct GroupOrder {
  const SlotInfo *slots;
  const uint32_t *position;  // per slot: its place in the old table, or past its end
  bool operator()(uint32_t a, uint32_t b) const {
    int c = CompareText(true, slots[a].key, UNBOUNDED, slots[b].key, UNBOUNDED);
    if (c != 0) return c < 0;
    if (position[a] != position[b]) return position[a] < position[b];
    int pieceA = PieceNumber(slots[a].segment);
    int pieceB = PieceNumber(slots[b].segment);
    if (pieceA != pieceB) return pieceA < pieceB;
    return a < b;
  }
};

// Sorts the first live slots (0-based indices) into table positions.
Status SortLive(Rebuild *r, uint32_t live) {
  OwnedArray<uint32_t> position;
  if (!position.Allocate(live + 1, Fill::kAsIs)) return kFixTableMemory;
  for (uint32_t i = 0; i < live; ++i) position[i] = UINT32_MAX;
  for (uint32_t i = static_cast<uint32_t>(r->oldTable.size()); i-- > 0;) {
    const uint32_t slot = r->oldTable[i];
    if (slot >= 1 && slot <= live) position[slot - 1] = i;
  }
  for (uint32_t i = 0; i < live; ++i) r->table[i] = i;
  std::sort(r->table.get(), r->table.get() + live, GroupOrder{r->slots.get(), position.get()});
  return Status::kOk;
}

// Whether the old table can give the candidates' order: it names each of
// them once, and their first keys (pieces aside) never fall along it.
bool OldTableHolds(Rebuild *r) {
  if (r->oldTable.size() != r->candidates) return false;
  OwnedBytes named;
  if (!named.Allocate(r->candidates + 1u, Fill::kZero)) return false;
  bool holds = true;
  const SlotInfo *previous = nullptr;
  for (uint32_t i = 0; holds && i < r->candidates; ++i) {
    const uint32_t slot = r->oldTable[i];
    holds = slot >= 1 && slot <= r->candidates && named[slot] == 0;
    if (!holds) break;
    named[slot] = 1;
    const SlotInfo &info = r->slots[slot - 1];
    if (info.empty || info.damaged) continue;
    holds = previous == nullptr || CompareText(true, previous->key, UNBOUNDED, info.key, UNBOUNDED) <= 0;
    previous = &info;
  }
  return holds;
}

// The candidates in key order: the old table's, when it holds, else by
// their first entries.
Status OrderCandidates(Rebuild *r) {
  if (!OldTableHolds(r)) return SortLive(r, r->candidates);
  for (uint32_t i = 0; i < r->candidates; ++i) r->table[i] = r->oldTable[i] - 1;
  return Status::kOk;
}

// Equal in the group order apart from the slot.
bool SamePlace(const SlotInfo &a, const SlotInfo &b) {
  return PieceNumber(a.segment) == PieceNumber(b.segment) &&
         CompareText(true, a.key, UNBOUNDED, b.key, UNBOUNDED) == 0;
}

bool SameFirstEntry(const SlotInfo &a, const SlotInfo &b) {
  return a.segment == b.segment && a.keyLength == b.keyLength &&
         std::memcmp(a.key, b.key, a.keyLength) == 0;
}

// Two live groups never begin with the same entry (keys are unique and so
// are the pieces of one record), so of two slots that do, the higher one is
// a stale copy left by a group removal. Stale slots always lie above the
// live ones, so the live run ends at the lowest such copy. Needs the
// candidates sorted; returns the shortened count.
uint32_t CutAtStaleCopy(Rebuild *r, uint32_t live) {
  uint32_t cut = live;
  for (uint32_t i = 0; i < live;) {
    // Slots with the same key (folded) and piece number stand together.
    uint32_t end = i + 1;
    while (end < live && SamePlace(r->slots[r->table[i]], r->slots[r->table[end]])) ++end;
    for (uint32_t a = i; a < end; ++a) {
      for (uint32_t b = a + 1; b < end; ++b) {
        if (SameFirstEntry(r->slots[r->table[a]], r->slots[r->table[b]])) {
          cut = std::min(cut, std::max(r->table[a], r->table[b]));
        }
      }
    }
    i = end;
  }
  return cut;
}

// How many slots, from slot 1 on, may hold live groups.
//
// The live groups are always exactly slots 1 to groupCount: a removal moves
// the highest live group down into the freed slot and leaves its old slot
// as it was, so the slots above groupCount may hold stale copies of live
// groups and are spares whatever they hold. So a header count within the
// data file is taken as it stands; what a writer that died inside a split
// or a removal left among those slots (an empty group, a second copy) is
// mended afterwards. Only when the count cannot be right are the live
// groups the used slots before the first empty one; a used slot after an
// empty one is then a gap that the rebuild cannot place (4), and a slot
// that begins exactly like a lower one ends the run as a stale copy.
Status CountLiveGroups(Rebuild *r, uint32_t *live) {
  uint32_t count = r->header.groupCount;
  if (count >= 1 && count <= r->total) {
    *live = count;
    return Status::kOk;
  }
  uint32_t firstEmpty = r->total;
  for (uint32_t i = 0; i < r->total; ++i) {
    if (r->slots[i].empty) {
      firstEmpty = i;
      break;
    }
  }
  for (uint32_t i = firstEmpty; i < r->total; ++i) {
    if (!r->slots[i].empty) return kFixGap;
  }
  count = firstEmpty;
  if (Status code = SortLive(r, count); Failed(code)) return code;
  count = CutAtStaleCopy(r, count);
  // With every slot empty the dataset is one empty group in slot 1.
  *live = count == 0 ? 1 : count;
  return Status::kOk;
}

// ---- Mending the live groups ------------------------------------------------

// Keeps the entries whose flag is set, closes the gaps, and writes a fresh
// terminator and usedBytes; the bytes after it are zero, as everywhere.
void CompactGroup(uint8_t *g, uint16_t groupSize, const uint16_t *offsets, const bool *keep,
                  uint32_t count, SlotInfo *slot) {
  slot->mended = 1;
  uint32_t to = GROUP_HEADER;
  for (uint32_t i = 0; i < count; ++i) {
    if (!keep[i]) continue;
    uint32_t length = Get16(g + offsets[i]);
    std::memmove(g + to, g + offsets[i], length);
    to += length;
  }
  std::memset(g + to, 0, groupSize - to);
  SetGroupUsedBytes(g, static_cast<uint16_t>(to + TERMINATOR_SIZE));
}

// Whether group g holds an entry of exactly these bytes.
bool HoldsCopy(const uint8_t *g, const uint8_t *entry) {
  const uint16_t length = EntryLength(entry);
  for (uint32_t at = GROUP_HEADER; Get16(g + at) != 0; at += Get16(g + at)) {
    if (Get16(g + at) == length && std::memcmp(g + at, entry, length) == 0) return true;
  }
  return false;
}

// In key order every entry lies above the last entry of the group before.
// A split that died before it wrote the shortened group leaves the moved
// entries in both groups, and a removal that died before its table write
// leaves the moved group in two slots: the later copies go, here the
// leading entries of a group that do not lie above the previous group's
// tail and are copies of its entries (a second copy of a whole group loses
// all of them). An entry that is no copy is another version of a record,
// which the chain walk settles.
void DropRepeatedEntries(Rebuild *r, uint16_t *offsets, bool *keep) {
  const uint16_t size = r->header.groupSize;
  Place last{};
  const uint8_t *lastGroup = nullptr;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    uint32_t c = r->table[i];
    uint8_t *g = GroupOf(r, c);
    if (r->slots[c].damaged) {
      lastGroup = nullptr;
      continue;
    }
    if (IsEmptyGroup(g)) continue;
    uint32_t n = ListEntries(g, offsets);
    uint32_t cut = 0;
    while (lastGroup != nullptr && cut < n && ComparePlace(g + offsets[cut], last) <= 0 &&
           HoldsCopy(lastGroup, g + offsets[cut])) {
      ++cut;
    }
    if (cut > 0) {
      for (uint32_t e = 0; e < n; ++e) keep[e] = e >= cut;
      CompactGroup(g, size, offsets, keep, n, &r->slots[c]);
    }
    if (cut < n) {
      PlaceOf(g + offsets[n - 1], &last);
      lastGroup = g;
    }
  }
}

// The chains of segments, walked over every entry in key order: a record
// is one entry (0xFFFF) or pieces 1 .. n-1, -n of one key in a row. A
// record cut into groups and deleted or replaced group by group can be
// left with pieces but no first or no last one; such a broken chain is no
// record at all and goes. drop has a bit per entry in walk order.
struct ChainWalk {
  bool open;
  uint32_t start;  // walk index of the open chain's first piece
  int expect;
  uint8_t key[256];
  uint8_t keyLength;
};

// The entries to drop: one mark per entry, numbered in the walk over the
// candidates in key order.
class DropMarks {
 public:
  [[nodiscard]] bool Allocate(const Rebuild &r) {
    // Every entry takes at least 6 bytes, which bounds the walk's count.
    const uint32_t bits = r.candidates * (r.header.groupSize / 6u + 1u);
    return bits_.Allocate(bits / 8 + 1, Fill::kZero);
  }
  // Marks entries from .. to-1.
  void Mark(uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) bits_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    any_ = any_ || from < to;
  }
  // Takes the marked entries out of their groups, in the same walk.
  void DropMarked(Rebuild *r, uint16_t *offsets, bool *keep) const {
    if (!any_) return;
    uint32_t index = 0;
    for (uint32_t i = 0; i < r->candidates; ++i) {
      uint8_t *g = GroupOf(r, r->table[i]);
      const uint32_t n = ListEntries(g, offsets);
      bool changed = false;
      for (uint32_t e = 0; e < n; ++e) {
        keep[e] = !Marked(index++);
        changed = changed || !keep[e];
      }
      if (changed) CompactGroup(g, r->header.groupSize, offsets, keep, n, &r->slots[r->table[i]]);
    }
  }

 private:
  bool Marked(uint32_t i) const { return (bits_[i / 8] >> (i % 8)) & 1; }
  OwnedBytes bits_;
  bool any_ = false;
};

void CountRecord(Rebuild *r, const uint8_t *entry) {
  ++r->chains;
  if (EntryKey(entry)[0] == PRIMARY_KEY_PREFIX) ++r->primaries;
}

void StepChain(Rebuild *r, ChainWalk *w, const uint8_t *entry, uint32_t index, DropMarks *drop) {
  const uint16_t segment = EntrySegment(entry);
  if (IsFirstSegment(segment)) {
    if (w->open) drop->Mark(w->start, index);
    w->open = false;
    if (segment == 0xFFFF) {
      CountRecord(r, entry);
      return;
    }
    w->open = true;
    w->start = index;
    w->expect = 2;
    w->keyLength = EntryKeyLength(entry);
    std::memcpy(w->key, EntryKey(entry), w->keyLength);
    return;
  }
  // The pieces of one record carry one key; letter case is ignored as in
  // every comparison of keys.
  const bool follows = w->open && PieceNumber(segment) == w->expect &&
                       CompareKeyBytes(EntryKey(entry), EntryKeyLength(entry), w->key,
                                       w->keyLength) == 0;
  if (!follows) {
    if (w->open) drop->Mark(w->start, index);
    w->open = false;
    drop->Mark(index, index + 1);
    return;
  }
  if (static_cast<int16_t>(segment) < 0) {
    w->open = false;
    CountRecord(r, entry);
  } else {
    ++w->expect;
  }
}

Status DropBrokenChains(Rebuild *r, uint16_t *offsets, bool *keep) {
  DropMarks drop;
  if (!drop.Allocate(*r)) return kFixTableMemory;
  ChainWalk walk{};
  uint32_t index = 0;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    const uint8_t *g = GroupOf(r, r->table[i]);
    uint32_t n = ListEntries(g, offsets);
    for (uint32_t e = 0; e < n; ++e) StepChain(r, &walk, g + offsets[e], index++, &drop);
  }
  if (walk.open) drop.Mark(walk.start, index);
  drop.DropMarked(r, offsets, keep);
  return Status::kOk;
}

// Two whole records of one key side by side: a replacement stores the new
// record right after the old one and deletes the old one after, so a crash
// in between leaves both, the old first. The later one, which is complete
// as every chain is by now, stays.
Status DropRepeatedRecords(Rebuild *r, uint16_t *offsets, bool *keep) {
  DropMarks drop;
  if (!drop.Allocate(*r)) return kFixTableMemory;
  Place previous{};
  bool havePrevious = false;
  uint32_t previousStart = 0;
  uint32_t start = 0;
  uint32_t index = 0;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    const uint8_t *g = GroupOf(r, r->table[i]);
    uint32_t n = ListEntries(g, offsets);
    for (uint32_t e = 0; e < n; ++e, ++index) {
      const uint8_t *entry = g + offsets[e];
      if (IsFirstSegment(EntrySegment(entry))) start = index;
      if (static_cast<int16_t>(EntrySegment(entry)) >= 0) continue;  // the record goes on
      if (havePrevious && CompareKeyBytes(EntryKey(entry), EntryKeyLength(entry), previous.key,
                                          previous.keyLength) == 0) {
        drop.Mark(previousStart, start);
        --r->chains;
        if (EntryKey(entry)[0] == PRIMARY_KEY_PREFIX) --r->primaries;
      }
      PlaceOf(entry, &previous);
      previousStart = start;
      havePrevious = true;
    }
  }
  drop.DropMarked(r, offsets, keep);
  return Status::kOk;
}

// Reads the candidate slots in full and checks each.
Status LoadCandidates(Rebuild *r, uint32_t candidates) {
  const uint16_t size = r->header.groupSize;
  r->candidates = candidates;
  if (!r->groups.Allocate(static_cast<size_t>(candidates) * size, Fill::kZero) ||
      !r->kept.Allocate(candidates, Fill::kZero)) {
    return kFixTableMemory;
  }
  for (uint32_t i = 0; i < candidates; ++i) {
    if (i % 5 != 0) PumpMessage();
    if (gRebuildCancel) return Status::kInterrupted;
    uint8_t *g = GroupOf(r, i);
    if (!ReadExactly(r->data, static_cast<uint64_t>(i) * size, g, size)) return kFixRead;
    r->slots[i].damaged = !IsEmptyGroup(g) && !GroupIsSound(g, size);
    if (r->slots[i].damaged) r->opaque = true;
  }
  return Status::kOk;
}

// Takes out of the candidates, in key order, what a writer that died
// inside a change left: repeated entries, broken chains and repeated
// records.
Status DropLeftovers(Rebuild *r) {
  OwnedArray<uint16_t> offsets;
  OwnedArray<bool> keep;
  if (!offsets.Allocate(MAX_ENTRIES, Fill::kAsIs) || !keep.Allocate(MAX_ENTRIES, Fill::kAsIs)) return kFixTableMemory;
  DropRepeatedEntries(r, offsets.get(), keep.get());
  // With a damaged group among them the chains cannot be followed through
  // it; the counters are then left as they were.
  if (r->opaque) return Status::kOk;
  if (Status code = DropBrokenChains(r, offsets.get(), keep.get()); Failed(code)) return code;
  return DropRepeatedRecords(r, offsets.get(), keep.get());
}

// Settles which candidates stay live, in key order, and whether the data
// file must be written anew.
void SettleKeptGroups(Rebuild *r) {
  r->keptCount = 0;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    uint32_t c = r->table[i];
    if (r->slots[c].damaged || !IsEmptyGroup(GroupOf(r, c))) r->kept[r->keptCount++] = c;
  }
  // A dataset always keeps one group, empty when nothing is left: slot 1's.
  if (r->keptCount == 0) {
    r->kept[r->keptCount++] = 0;
    if (Get16(GroupOf(r, 0) + 2) != EMPTY_GROUP_USED) {
      std::memset(GroupOf(r, 0), 0, r->header.groupSize);
      SetGroupUsedBytes(GroupOf(r, 0), EMPTY_GROUP_USED);
      r->slots[0].mended = 1;
    }
  }
  // The groups dropped keep their old bytes in what become spare slots;
  // only a kept group that changed, or one above the new count, needs the
  // data file written anew. (kept names each candidate once, so it lies
  // within 0 .. keptCount-1 exactly when it names all of them.)
  r->rewriteData = false;
  for (uint32_t i = 0; i < r->keptCount; ++i) {
    if (r->kept[i] >= r->keptCount || r->slots[r->kept[i]].mended) r->rewriteData = true;
  }
}

// Mends the candidates and settles which of them stay live, in key order.
// The live groups must then stand in slots 1 .. n: when they do not, or a
// kept group changed, the data file is written anew (rewriteData).
Status MendGroups(Rebuild *r) {
  if (Status code = OrderCandidates(r); Failed(code)) return code;
  if (Status code = DropLeftovers(r); Failed(code)) return code;
  SettleKeptGroups(r);
  return Status::kOk;
}

Status RunRebuild(Rebuild *r, const char *name) {
  if (!DerivePaths(name, &r->paths)) return kFixMapOpen;
  Status code = FinishEarlierRebuild(r->paths);
  if (Failed(code)) return code;
  // A change whose writer died is undone first, so that the repair starts
  // from the files as the last whole change left them. A journal that
  // others wrote past is left to the repair, which reads what the files
  // hold, and goes with its result.
  code = RecoverClosedDataset(r->paths.data);
  if (code == Status::kJournalOvertaken) code = Status::kOk;
  if (Failed(code)) return code;
  code = ReadHeader(r);
  if (Ok(code)) code = OpenDataStream(r);
  if (Ok(code)) code = AllocateTables(r);
  if (Ok(code)) code = WalkSlots(r);
  uint32_t candidates = 0;
  if (Ok(code)) code = CountLiveGroups(r, &candidates);
  if (Ok(code)) code = LoadCandidates(r, candidates);
  if (Ok(code)) code = MendGroups(r);
  if (Ok(code) && !r->opaque) code = RelayEntries(r);
  if (Ok(code)) code = WriteCheckAndCommit(r);
  if (Ok(code)) {
    char journal[PATH_BUFFER];
    DeriveSiblingPath(r->paths.data, KIND_JOURNAL, journal);
    RemoveIfThere(journal);
  }
  return code;
}

// Rebuilds the dataset under the claim its caller holds: what the rebuild
// held is given back, and the new set removed unless it waits to be
// renamed, before the claim goes.
Status RebuildClaimed(const char *name, FirstKeyFile firstKeyFile) {
  Rebuild rebuild{};
  rebuild.keepFirstKey = firstKeyFile == FirstKeyFile::kWrite;
  return RunRebuild(&rebuild, name);
}

}  // namespace

// The same claim as KorKill's: every open holds the lock file open, so an
// exclusive open of it proves that nobody has the dataset open, and keeps
// anyone from opening it while the files are rebuilt.
Status RunFix(const char *name, FirstKeyFile firstKeyFile) {
  char dataPath[PATH_BUFFER], lockPath[PATH_BUFFER];
  if (!DeriveDataPath(name, dataPath)) return kFixMapOpen;
  DeriveSiblingPath(dataPath, KIND_LOCK, lockPath);
  const bool madeLock = MakeLockFileIfAbsent(lockPath) == LockFileMade::kMade;
  FileHandle claim = OpenDataFile(lockPath, FILE_SHARE_EXCLUSIVE | FILE_ACCESS_READ);
  if (claim == plat::kBadFile) {
    if (madeLock) DeleteDataFile(lockPath);
    gRebuildCancel = false;
    return Status::kAccessDenied;
  }
  const Status result = RebuildClaimed(name, firstKeyFile);
  CloseDataFile(claim);
  // A lock file made only for the claim goes again when the rebuild
  // failed: a name that names no dataset leaves nothing behind.
  if (madeLock && Failed(result)) DeleteDataFile(lockPath);
  gRebuildCancel = false;
  return result;
}


void CancelRebuild() { gRebuildCancel = true; }

Rebuild::~Rebuild() {
  CloseHandle(&data);
  CloseHandle(&firstKey);
  CloseHandle(&map);
  // Nothing of the new set is left unless it passed its check and waits to
  // be renamed (after a commit it is gone).
  if (!FileThere(paths.committedKeep) && !FileThere(paths.committedDrop)) RemoveNewSet(paths);
}

}  // namespace kor::repair

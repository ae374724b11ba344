// KorFix: rebuilds a dataset's group table and first-key file from the
// groups in its data file, and mends what a writer that died inside a
// split or a group removal leaves among the live groups: copies of one
// group in two slots, entries that two groups both hold, empty groups,
// pieces of a record without the rest of it, and counters that disagree
// with the entries. Every new file (map file, first-key file and, when a
// group had to change or move, the data file) is written under a temporary
// name beside the old one and renamed into place only when everything
// succeeded, so a rebuild that fails leaves the dataset as it found it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korbase.h"
#include "format/key_text.h"
#include "files/pump.h"
#include "dataset/dataset.h"
#include "files/files.h"
#include "format/string_args.h"
#include "repair/repair.h"
#include "files/journal.h"
#include "index/group.h"

namespace kor {
namespace {

// Set by KorFix with mode -1, typically from a posted message that the
// walk's pump dispatches; cleared whenever a rebuild ends. Per thread: the
// call cancels the rebuild running on its own thread.
thread_local bool gRebuildCancel = false;

enum : int16_t {
  FIX_SEEK = 1,               // positioning in the data file failed
  FIX_READ = 2,               // a slot's first bytes could not be read
  FIX_FIRST_KEY_WRITE = 3,
  FIX_GAP = 4,                // a used slot follows an empty one
  FIX_DATA_WRITE = 91,        // writing the new data file failed
  FIX_TABLE_WRITE = 92,
  FIX_HEADER_WRITE = 93,
  FIX_MAP_CREATE = 94,
  FIX_FIRST_KEY_REOPEN = 95,
  FIX_FIRST_KEY_CREATE = 96,
  FIX_DATA_OPEN = 97,
  FIX_TABLE_MEMORY = 98,
  FIX_MAP_OPEN = 99,
};

constexpr size_t TEMP_PATH_BUFFER = PATH_BUFFER + 8;
constexpr char TEMP_SUFFIX[] = ".tmp";
constexpr uint32_t MAX_SLOTS = 2u * 65535u;  // groupCount and spareGroups are 16-bit

// What the walk learns about one slot from its first entry.
struct SlotInfo {
  uint16_t segment;
  uint8_t empty;
  uint8_t keyLength;
  uint8_t damaged;   // read in full and failed the group check
  uint8_t mended;    // entries were dropped from it
  uint8_t key[256];  // the whole first key, zero-ended
};

struct FixPaths {
  char map[PATH_BUFFER];
  char data[PATH_BUFFER];
  char firstKey[PATH_BUFFER];
  char newMap[TEMP_PATH_BUFFER];
  char newFirstKey[TEMP_PATH_BUFFER];
  char newData[TEMP_PATH_BUFFER];
};

// Everything one rebuild holds, released together by Release.
struct Rebuild {
  FixPaths paths;
  MapHeader header;
  bool keepFirstKey;
  FileHandle data;
  FileHandle firstKey;
  FileHandle map;
  uint32_t total;
  SlotInfo *slots;
  uint32_t *table;
  // The candidate live groups in full, one groupSize run per candidate
  // slot (candidate i is slot i+1), mended in place.
  uint8_t *groups;
  uint32_t candidates;
  // The candidates that survive the mending, in key order (0-based slots).
  uint32_t *kept;
  uint32_t keptCount;
  bool opaque;         // a candidate fails the group check and is kept as it is
  bool rewriteData;    // the data file is written anew
  uint32_t chains;     // records counted in the kept groups
  uint32_t primaries;  // of which data records
};

// The files are named by the same rule as everywhere else in the library
// (a name such as CUST.DAT gives CUST.DAm), so that the rebuild always works
// on the file set that create and open use.
bool DerivePaths(const char *name, FixPaths *paths) {
  if (!DeriveExistingDataPath(name, paths->data)) return false;
  DeriveSiblingPath(paths->data, KIND_MAP, paths->map);
  DeriveSiblingPath(paths->data, KIND_FIRST_KEY, paths->firstKey);
  std::snprintf(paths->newMap, sizeof paths->newMap, "%s%s", paths->map, TEMP_SUFFIX);
  std::snprintf(paths->newFirstKey, sizeof paths->newFirstKey, "%s%s", paths->firstKey,
                TEMP_SUFFIX);
  std::snprintf(paths->newData, sizeof paths->newData, "%s%s", paths->data, TEMP_SUFFIX);
  return true;
}

bool FileThere(const char *path) { return FileIsAbsent(path) == 0; }

// Every file call goes through the file layer (and so through the
// platform's), with its retry rule.
bool ReplaceWith(const char *from, const char *to) { return RenameDataFile(from, to) == 0; }

void RemoveIfThere(const char *path) {
  if (FileThere(path)) DeleteDataFile(path);
}

// Closes the file; false when the close failed (what the handle wrote may
// then not all be in the file).
bool CloseHandle(FileHandle *f) {
  bool closed = true;
  if (*f > 0) closed = CloseDataFile(*f) == 0;
  *f = plat::kNoFile;
  return closed;
}

bool ReadExactly(FileHandle f, uint64_t offset, void *buffer, uint32_t count) {
  return SeekData(f, static_cast<int64_t>(offset), 0) == static_cast<int64_t>(offset) &&
         ReadData(f, buffer, count) == static_cast<int32_t>(count);
}

bool WriteAll(FileHandle f, const void *buffer, uint32_t count) {
  return count == 0 || WriteData(f, buffer, count) == static_cast<int32_t>(count);
}

int64_t LengthOf(FileHandle f) { return SeekData(f, 0, 2); }

FileHandle CreateNew(const char *path) {
  FileHandle f = CreateDataFile(path, 0);
  return f == plat::kBadFile ? plat::kNoFile : f;
}

FileHandle OpenForReading(const char *path) {
  FileHandle f = OpenDataFile(path, FILE_ACCESS_READ | FILE_SHARE_DENY_WRITE);
  return f == plat::kBadFile ? plat::kNoFile : f;
}

void Release(Rebuild *r) {
  CloseHandle(&r->data);
  CloseHandle(&r->firstKey);
  CloseHandle(&r->map);
  // Nothing is left under the temporary names (after a commit they are gone).
  RemoveIfThere(r->paths.newFirstKey);
  RemoveIfThere(r->paths.newMap);
  RemoveIfThere(r->paths.newData);
  if (r->slots != nullptr) plat::MemFree(r->slots);
  if (r->table != nullptr) plat::MemFree(r->table);
  if (r->groups != nullptr) plat::MemFree(r->groups);
  if (r->kept != nullptr) plat::MemFree(r->kept);
  r->slots = nullptr;
  r->table = nullptr;
  r->groups = nullptr;
  r->kept = nullptr;
}

// Reads the old header. Its signature is not compared (it is written anew),
// but a header whose geometry cannot describe any data file is refused.
int16_t ReadHeader(Rebuild *r) {
  FileHandle map = OpenForReading(r->paths.map);
  if (map == plat::kNoFile) return FIX_MAP_OPEN;
  const bool whole = ReadExactly(map, 0, &r->header, MAP_HEADER_SIZE);
  CloseHandle(&map);
  if (!whole) return KOR_BAD_FILE;
  const MapHeader &h = r->header;
  if (h.groupSize < MIN_GROUP_SIZE || h.groupSize > MAX_GROUP_SIZE) return KOR_BAD_FILE;
  if (h.firstKeyRecordSize < 3 || h.firstKeyRecordSize > MAX_FIRST_KEY_RECORD) {
    return KOR_BAD_FILE;
  }
  // The notes hold the key definitions. A capacity that cannot hold the
  // notes in use (no open reads them then) is set back to the standard one
  // when they fit it; a count of notes in use that no header can have is
  // damage the rebuild cannot tell from data, and is refused.
  if (h.notesUsed < 0 || h.notesUsed > NOTES_CAPACITY) return KOR_BAD_FILE;
  if (h.notesCapacity < h.notesUsed || h.notesCapacity < 1) r->header.notesCapacity = NOTES_CAPACITY;
  return 0;
}

// The slots are the whole groups the data file holds: the old groupCount
// and spareGroups add up to exactly that count.
int16_t OpenDataStream(Rebuild *r) {
  r->data = OpenForReading(r->paths.data);
  if (r->data == plat::kNoFile) return FIX_DATA_OPEN;
  const int64_t length = LengthOf(r->data);
  if (length < 0) return FIX_SEEK;
  uint64_t slots = static_cast<uint64_t>(length) / r->header.groupSize;
  // Without a single whole slot there is not even a first group to read.
  if (slots == 0) return FIX_READ;
  if (slots > MAX_SLOTS) return KOR_BAD_FILE;
  r->total = static_cast<uint32_t>(slots);
  return 0;
}

int16_t AllocateTables(Rebuild *r) {
  r->slots = static_cast<SlotInfo *>(plat::MemAlloc(sizeof(SlotInfo) * r->total, true));
  r->table = static_cast<uint32_t *>(plat::MemAlloc(sizeof(uint32_t) * r->total, true));
  if (r->slots == nullptr || r->table == nullptr) return FIX_TABLE_MEMORY;
  return 0;
}

// Reads the first 512 bytes of slot i (more than any first entry needs:
// its key ends before byte 265) and notes its first entry.
int16_t ReadSlot(Rebuild *r, uint32_t i) {
  uint8_t group[PARTIAL_READ];
  if (!ReadExactly(r->data, static_cast<uint64_t>(i) * r->header.groupSize, group, sizeof group)) {
    return FIX_READ;
  }
  SlotInfo &slot = r->slots[i];
  slot.empty = Get16(group + 4) == 0;
  if (!slot.empty) {
    slot.segment = Get16(group + 6);
    slot.keyLength = group[8];
    std::memcpy(slot.key, group + 9, slot.keyLength);
    slot.key[slot.keyLength] = 0;
  }
  return 0;
}

int16_t WalkSlots(Rebuild *r) {
  for (uint32_t i = 0; i < r->total; ++i) {
    if (i % 5 != 0) PumpMessage();
    if (gRebuildCancel) return KOR_INTERUPTED;
    int16_t code = ReadSlot(r, i);
    if (code != 0) return code;
  }
  return 0;
}

int PieceNumber(uint16_t segment) {
  return std::abs(static_cast<int>(static_cast<int16_t>(segment)));
}

// Group order: first keys as the index compares them (ignoring case), then,
// for one key, the pieces of a record in segment order (0xFFFF is a whole
// record and counts as 1), then the slot, so that the order is total.
bool SlotBefore(const SlotInfo *slots, uint32_t a, uint32_t b) {
  int c = CompareText(true, slots[a].key, UNBOUNDED, slots[b].key, UNBOUNDED);
  if (c != 0) return c < 0;
  int pieceA = PieceNumber(slots[a].segment);
  int pieceB = PieceNumber(slots[b].segment);
  if (pieceA != pieceB) return pieceA < pieceB;
  return a < b;
}

// Sorts the first live slots (0-based indices) into table positions.
void SortLive(Rebuild *r, uint32_t live) {
  for (uint32_t i = 0; i < live; ++i) r->table[i] = i;
  const SlotInfo *slots = r->slots;
  std::sort(r->table, r->table + live,
            [slots](uint32_t a, uint32_t b) { return SlotBefore(slots, a, b); });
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
int16_t CountLiveGroups(Rebuild *r, uint32_t *live) {
  uint32_t count = r->header.groupCount;
  if (count >= 1 && count <= r->total) {
    *live = count;
    return 0;
  }
  uint32_t firstEmpty = r->total;
  for (uint32_t i = 0; i < r->total; ++i) {
    if (r->slots[i].empty) {
      firstEmpty = i;
      break;
    }
  }
  for (uint32_t i = firstEmpty; i < r->total; ++i) {
    if (!r->slots[i].empty) return FIX_GAP;
  }
  count = firstEmpty;
  SortLive(r, count);
  count = CutAtStaleCopy(r, count);
  // With every slot empty the dataset is one empty group in slot 1.
  *live = count == 0 ? 1 : count;
  return 0;
}

// ---- Mending the live groups ------------------------------------------------

constexpr uint32_t MAX_ENTRIES = MAX_GROUP_SIZE / 6 + 1;

uint8_t *GroupOf(Rebuild *r, uint32_t candidate) {
  return r->groups + static_cast<size_t>(candidate) * r->header.groupSize;
}

bool IsEmptyGroup(const uint8_t *g) { return Get16(g + GROUP_HEADER) == 0; }

// The walk of the group check, without a control block: entries that fit
// and a terminator where usedBytes puts it. A group that fails it is kept
// exactly as it is, since its entries cannot be taken apart safely.
bool GroupIsSound(const uint8_t *g, uint16_t groupSize) {
  uint32_t at = GROUP_HEADER;
  const uint32_t longest = MaxEntryLength(groupSize);
  while (at + 2 <= groupSize) {
    uint32_t length = Get16(g + at);
    if (length == 0) break;
    if (length < 6 || length > longest || g[at + 4] == 0 || g[at + 4] + 5u > length ||
        at + length + 2 > groupSize) {
      return false;
    }
    at += length;
  }
  return at + 2 <= groupSize && at + TERMINATOR_SIZE == Get16(g + 2);
}

// The offsets of a sound group's entries; returns their count.
uint32_t ListEntries(const uint8_t *g, uint16_t *offsets) {
  uint32_t n = 0;
  for (uint32_t at = GROUP_HEADER; Get16(g + at) != 0; at += Get16(g + at)) {
    offsets[n++] = static_cast<uint16_t>(at);
  }
  return n;
}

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

// An entry's place in the index order: its key (letter case ignored), then
// its piece number.
struct Place {
  uint8_t key[256];
  int32_t keyLength;
  int piece;
};

void PlaceOf(const uint8_t *entry, Place *p) {
  p->keyLength = EntryKeyLength(entry);
  std::memcpy(p->key, EntryKey(entry), static_cast<size_t>(p->keyLength));
  p->piece = PieceNumber(EntrySegment(entry));
}

// Keys of given lengths in the index order: letter case ignored, and a key
// that is the start of a longer one sorts first (as its zero byte would).
int CompareKeyBytes(const uint8_t *a, int32_t lengthA, const uint8_t *b, int32_t lengthB) {
  int32_t common = std::min(lengthA, lengthB);
  int c = common > 0 ? CompareText(true, a, common, b, common) : 0;
  if (c != 0) return c;
  return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
}

int ComparePlace(const uint8_t *entry, const Place &p) {
  int c = CompareKeyBytes(EntryKey(entry), EntryKeyLength(entry), p.key, p.keyLength);
  if (c != 0) return c;
  return PieceNumber(EntrySegment(entry)) - p.piece;
}

// In key order every entry lies above the last entry of the group before.
// A split that died before it wrote the shortened group leaves the moved
// entries in both groups, and a removal that died before its table write
// leaves the moved group in two slots: the later copies go, here the
// leading entries of a group that do not lie above the previous group's
// tail (a second copy of a whole group loses all of them).
void DropRepeatedEntries(Rebuild *r, uint16_t *offsets, bool *keep) {
  const uint16_t size = r->header.groupSize;
  Place last{};
  bool haveLast = false;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    uint32_t c = r->table[i];
    uint8_t *g = GroupOf(r, c);
    if (r->slots[c].damaged) {
      haveLast = false;
      continue;
    }
    if (IsEmptyGroup(g)) continue;
    uint32_t n = ListEntries(g, offsets);
    uint32_t cut = 0;
    while (haveLast && cut < n && ComparePlace(g + offsets[cut], last) <= 0) ++cut;
    if (cut > 0) {
      for (uint32_t e = 0; e < n; ++e) keep[e] = e >= cut;
      CompactGroup(g, size, offsets, keep, n, &r->slots[c]);
    }
    if (cut < n) {
      PlaceOf(g + offsets[n - 1], &last);
      haveLast = true;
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

void MarkDropped(uint8_t *drop, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) drop[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

bool IsDropped(const uint8_t *drop, uint32_t i) { return (drop[i / 8] >> (i % 8)) & 1; }

void CountRecord(Rebuild *r, const uint8_t *entry) {
  ++r->chains;
  if (EntryKey(entry)[0] == PRIMARY_KEY_PREFIX) ++r->primaries;
}

void StepChain(Rebuild *r, ChainWalk *w, const uint8_t *entry, uint32_t index, uint8_t *drop) {
  const uint16_t segment = EntrySegment(entry);
  if (IsFirstSegment(segment)) {
    if (w->open) MarkDropped(drop, w->start, index);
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
    if (w->open) MarkDropped(drop, w->start, index);
    w->open = false;
    MarkDropped(drop, index, index + 1);
    return;
  }
  if (static_cast<int16_t>(segment) < 0) {
    w->open = false;
    CountRecord(r, entry);
  } else {
    ++w->expect;
  }
}

int16_t DropBrokenChains(Rebuild *r, uint16_t *offsets, bool *keep) {
  const uint16_t size = r->header.groupSize;
  // Every entry takes at least 6 bytes, which bounds the walk's count.
  const uint32_t bits = r->candidates * (size / 6u + 1u);
  auto *drop = static_cast<uint8_t *>(plat::MemAlloc(bits / 8 + 1, true));
  if (drop == nullptr) return FIX_TABLE_MEMORY;
  ChainWalk walk{};
  uint32_t index = 0;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    const uint8_t *g = GroupOf(r, r->table[i]);
    uint32_t n = ListEntries(g, offsets);
    for (uint32_t e = 0; e < n; ++e) StepChain(r, &walk, g + offsets[e], index++, drop);
  }
  if (walk.open) MarkDropped(drop, walk.start, index);
  index = 0;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    uint8_t *g = GroupOf(r, r->table[i]);
    uint32_t n = ListEntries(g, offsets);
    bool any = false;
    for (uint32_t e = 0; e < n; ++e) {
      keep[e] = !IsDropped(drop, index++);
      any = any || !keep[e];
    }
    if (any) CompactGroup(g, size, offsets, keep, n, &r->slots[r->table[i]]);
  }
  plat::MemFree(drop);
  return 0;
}

// Two whole records of one key side by side: a replacement stores the new
// record right after the old one and deletes the old one after, so a crash
// in between leaves both, the old first. The later one, which is complete
// as every chain is by now, stays.
int16_t DropRepeatedRecords(Rebuild *r, uint16_t *offsets, bool *keep) {
  const uint16_t size = r->header.groupSize;
  const uint32_t bits = r->candidates * (size / 6u + 1u);
  auto *drop = static_cast<uint8_t *>(plat::MemAlloc(bits / 8 + 1, true));
  if (drop == nullptr) return FIX_TABLE_MEMORY;
  Place previous{};
  bool havePrevious = false;
  uint32_t previousStart = 0;
  uint32_t start = 0;
  uint32_t index = 0;
  bool any = false;
  for (uint32_t i = 0; i < r->candidates; ++i) {
    const uint8_t *g = GroupOf(r, r->table[i]);
    uint32_t n = ListEntries(g, offsets);
    for (uint32_t e = 0; e < n; ++e, ++index) {
      const uint8_t *entry = g + offsets[e];
      if (IsFirstSegment(EntrySegment(entry))) start = index;
      if (static_cast<int16_t>(EntrySegment(entry)) >= 0) continue;  // the record goes on
      if (havePrevious && CompareKeyBytes(EntryKey(entry), EntryKeyLength(entry), previous.key,
                                          previous.keyLength) == 0) {
        MarkDropped(drop, previousStart, start);
        --r->chains;
        if (EntryKey(entry)[0] == PRIMARY_KEY_PREFIX) --r->primaries;
        any = true;
      }
      PlaceOf(entry, &previous);
      previousStart = start;
      havePrevious = true;
    }
  }
  if (any) {
    index = 0;
    for (uint32_t i = 0; i < r->candidates; ++i) {
      uint8_t *g = GroupOf(r, r->table[i]);
      uint32_t n = ListEntries(g, offsets);
      bool changed = false;
      for (uint32_t e = 0; e < n; ++e) {
        keep[e] = !IsDropped(drop, index++);
        changed = changed || !keep[e];
      }
      if (changed) CompactGroup(g, size, offsets, keep, n, &r->slots[r->table[i]]);
    }
  }
  plat::MemFree(drop);
  return 0;
}

// Reads the candidate slots in full and checks each.
int16_t LoadCandidates(Rebuild *r, uint32_t candidates) {
  const uint16_t size = r->header.groupSize;
  r->candidates = candidates;
  r->groups = static_cast<uint8_t *>(plat::MemAlloc(static_cast<size_t>(candidates) * size, true));
  r->kept = static_cast<uint32_t *>(plat::MemAlloc(sizeof(uint32_t) * candidates, true));
  if (r->groups == nullptr || r->kept == nullptr) return FIX_TABLE_MEMORY;
  for (uint32_t i = 0; i < candidates; ++i) {
    if (i % 5 != 0) PumpMessage();
    if (gRebuildCancel) return KOR_INTERUPTED;
    uint8_t *g = GroupOf(r, i);
    if (!ReadExactly(r->data, static_cast<uint64_t>(i) * size, g, size)) return FIX_READ;
    r->slots[i].damaged = !IsEmptyGroup(g) && !GroupIsSound(g, size);
    if (r->slots[i].damaged) r->opaque = true;
  }
  return 0;
}

// Mends the candidates and settles which of them stay live, in key order.
// The live groups must then stand in slots 1 .. n: when they do not, or a
// kept group changed, the data file is written anew (rewriteData).
int16_t MendGroups(Rebuild *r) {
  auto *offsets = static_cast<uint16_t *>(plat::MemAlloc(sizeof(uint16_t) * MAX_ENTRIES, false));
  auto *keep = static_cast<bool *>(plat::MemAlloc(sizeof(bool) * MAX_ENTRIES, false));
  int16_t code = offsets == nullptr || keep == nullptr ? FIX_TABLE_MEMORY : 0;
  if (code == 0) {
    SortLive(r, r->candidates);
    DropRepeatedEntries(r, offsets, keep);
    // With a damaged group among them the chains cannot be followed through
    // it; the counters are then left as they were.
    if (!r->opaque) code = DropBrokenChains(r, offsets, keep);
    if (!r->opaque && code == 0) code = DropRepeatedRecords(r, offsets, keep);
  }
  if (offsets != nullptr) plat::MemFree(offsets);
  if (keep != nullptr) plat::MemFree(keep);
  if (code != 0) return code;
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
  return 0;
}

// ---- Writing the new files ----------------------------------------------------

// A first-key record as the group layer writes it: the first entry's
// segment, its key cut to firstKeyRecordSize - 3 bytes, and always a zero
// byte, so every reader finds the key ended within the record. An empty
// group's record is all zero.
void FirstKeyRecordOf(const uint8_t *g, uint16_t size, uint8_t *record) {
  std::memset(record, 0, size);
  if (IsEmptyGroup(g)) return;
  const uint8_t *first = g + GROUP_HEADER;
  Put16(record, EntrySegment(first));
  size_t keyBytes = std::min<size_t>(EntryKeyLength(first), size - 3u);
  std::memcpy(record + 2, EntryKey(first), keyBytes);
}

void FirstKeyRecordOf(const SlotInfo &slot, uint16_t size, uint8_t *record) {
  std::memset(record, 0, size);
  if (slot.empty) return;
  Put16(record, slot.segment);
  size_t keyBytes = std::min<size_t>(slot.keyLength, size - 3u);
  std::memcpy(record + 2, slot.key, keyBytes);
}

// The group that slot i (0-based) holds once the rebuild is done, or
// nullptr when only its first bytes were read (a spare left as it is).
const uint8_t *FinalGroup(Rebuild *r, uint32_t i) {
  if (i >= r->keptCount) return nullptr;
  return r->rewriteData ? GroupOf(r, r->kept[i]) : GroupOf(r, i);
}

int16_t WriteFirstKeyFile(Rebuild *r) {
  if (!r->keepFirstKey) return 0;
  r->firstKey = CreateNew(r->paths.newFirstKey);
  if (r->firstKey == plat::kNoFile) return FIX_FIRST_KEY_CREATE;
  const uint16_t size = r->header.firstKeyRecordSize;
  uint8_t record[MAX_FIRST_KEY_RECORD];
  for (uint32_t i = 0; i < r->total; ++i) {
    const uint8_t *g = FinalGroup(r, i);
    if (g != nullptr) {
      FirstKeyRecordOf(g, size, record);
    } else if (r->rewriteData) {
      std::memset(record, 0, size);  // a spare written empty
    } else {
      FirstKeyRecordOf(r->slots[i], size, record);
    }
    if (!WriteAll(r->firstKey, record, size)) return FIX_FIRST_KEY_WRITE;
  }
  if (!CloseHandle(&r->firstKey)) return FIX_FIRST_KEY_WRITE;
  FileHandle check = OpenForReading(r->paths.newFirstKey);
  if (check == plat::kNoFile) return FIX_FIRST_KEY_REOPEN;
  const bool whole = LengthOf(check) == static_cast<int64_t>(static_cast<uint64_t>(r->total) * size);
  CloseHandle(&check);
  return whole ? 0 : FIX_FIRST_KEY_WRITE;
}

// The live groups in key order in slots 1 .. n, then the spares written as
// empty groups: the file keeps its number of slots.
int16_t WriteDataFile(Rebuild *r) {
  if (!r->rewriteData) return 0;
  const uint16_t size = r->header.groupSize;
  FileHandle out = CreateNew(r->paths.newData);
  if (out == plat::kNoFile) return FIX_DATA_OPEN;
  auto *empty = static_cast<uint8_t *>(plat::MemAlloc(size, true));
  int16_t code = empty == nullptr ? FIX_TABLE_MEMORY : 0;
  if (empty != nullptr) SetGroupUsedBytes(empty, EMPTY_GROUP_USED);
  for (uint32_t i = 0; code == 0 && i < r->total; ++i) {
    const uint8_t *g = i < r->keptCount ? GroupOf(r, r->kept[i]) : empty;
    if (!WriteAll(out, g, size)) code = FIX_DATA_WRITE;
  }
  if (empty != nullptr) plat::MemFree(empty);
  if (!CloseHandle(&out) && code == 0) code = FIX_DATA_WRITE;
  return code;
}

// The new table: the live groups in key order, then the spare slots in
// slot order. The header describes exactly this table, which ends the map
// file (no reserve behind it); the raised structureCount tells any process
// that still has the dataset open to read the table again. The record
// counts are those of the entries, unless a damaged group hides some.
int16_t BuildTable(Rebuild *r) {
  const uint32_t live = r->keptCount;
  if (live > 65535 || r->total - live > 65535) return KOR_BAD_FILE;
  for (uint32_t i = 0; i < live; ++i) r->table[i] = r->rewriteData ? i + 1 : r->kept[i] + 1;
  for (uint32_t i = live; i < r->total; ++i) r->table[i] = i + 1;
  MapHeader &h = r->header;
  std::memcpy(h.signature, "KORBS20", 8);
  h.groupCount = static_cast<uint16_t>(live);
  h.spareGroups = static_cast<uint16_t>(r->total - live);
  h.tableReserve = 0;
  h.groupTableOffset = GROUP_TABLE_OFFSET;
  h.structureCount += 1;
  if (!r->opaque) {
    h.recordCount = r->chains;
    h.userRecordCount = r->primaries;
  }
  return 0;
}

// The whole table is written, 4 bytes per slot, however many slots there are.
int16_t WriteMapFile(Rebuild *r) {
  r->map = CreateNew(r->paths.newMap);
  if (r->map == plat::kNoFile) return FIX_MAP_CREATE;
  if (!WriteAll(r->map, &r->header, MAP_HEADER_SIZE)) return FIX_HEADER_WRITE;
  if (!WriteAll(r->map, r->table, sizeof(uint32_t) * r->total)) return FIX_TABLE_WRITE;
  return CloseHandle(&r->map) ? 0 : FIX_TABLE_WRITE;
}

// Puts the new files in place. A new data file goes first, then the
// first-key file (its records describe slots, not table positions), then
// the map file. When only the map file fails to be replaced, the old table
// with the new data file can be out of order, and a second rebuild, which
// reads the groups again, puts it right.
int16_t Commit(Rebuild *r) {
  if (r->rewriteData && !ReplaceWith(r->paths.newData, r->paths.data)) return FIX_DATA_OPEN;
  if (r->keepFirstKey) {
    if (!ReplaceWith(r->paths.newFirstKey, r->paths.firstKey)) return FIX_FIRST_KEY_CREATE;
  } else if (FileThere(r->paths.firstKey) && DeleteDataFile(r->paths.firstKey) != 0) {
    return FIX_FIRST_KEY_CREATE;
  }
  if (!ReplaceWith(r->paths.newMap, r->paths.map)) return FIX_MAP_CREATE;
  return 0;
}

int16_t RunRebuild(Rebuild *r, const char *name) {
  if (!DerivePaths(name, &r->paths)) return FIX_MAP_OPEN;
  // A change whose writer died is undone first, so that the repair starts
  // from the files as the last whole change left them. A journal that
  // others wrote past is left to the repair, which reads what the files
  // hold, and goes with its result.
  int16_t code = RecoverClosedDataset(r->paths.data);
  if (code == ERR_JOURNAL_OVERTAKEN) code = 0;
  if (code != 0) return code;
  code = ReadHeader(r);
  if (code == 0) code = OpenDataStream(r);
  if (code == 0) code = AllocateTables(r);
  if (code == 0) code = WalkSlots(r);
  uint32_t candidates = 0;
  if (code == 0) code = CountLiveGroups(r, &candidates);
  if (code == 0) code = LoadCandidates(r, candidates);
  CloseHandle(&r->data);
  if (code == 0) code = MendGroups(r);
  if (code == 0) code = WriteFirstKeyFile(r);
  if (code == 0) code = WriteDataFile(r);
  if (code == 0) code = BuildTable(r);
  if (code == 0) code = WriteMapFile(r);
  if (code == 0) code = Commit(r);
  if (code == 0) {
    char journal[PATH_BUFFER];
    DeriveSiblingPath(r->paths.data, KIND_JOURNAL, journal);
    if (FileIsAbsent(journal) == 0) DeleteDataFile(journal);
  }
  return code;
}

}  // namespace
}  // namespace kor

int16_t kor::RunFix(KorStr *name, int16_t *mode) {
  using namespace kor;
  if (mode == nullptr) return KOR_BAD_PARAMETER_VALUE;
  if (*mode == -1) {
    gRebuildCancel = true;
    return KOR_OK;
  }
  char copied[NAME_BUFFER];
  if (!CopyInput(name, copied, sizeof copied)) return KOR_BAD_PARAMETER_VALUE;
  // The same claim as KorKill's: every open holds the lock file open, so
  // an exclusive open of it proves that nobody has the dataset open, and
  // keeps anyone from opening it while the files are rebuilt.
  char dataPath[PATH_BUFFER], lockPath[PATH_BUFFER];
  if (!DeriveDataPath(copied, dataPath)) return FIX_MAP_OPEN;
  DeriveSiblingPath(dataPath, KIND_LOCK, lockPath);
  const bool madeLock = MakeLockFileIfAbsent(lockPath) == LockFileMade::kMade;
  FileHandle claim = OpenDataFile(lockPath, FILE_SHARE_EXCLUSIVE | FILE_ACCESS_READ);
  if (claim == plat::kBadFile) {
    if (madeLock) DeleteDataFile(lockPath);
    gRebuildCancel = false;
    return KOR_ACCESS_DENIED;
  }
  Rebuild rebuild{};
  rebuild.keepFirstKey = *mode != 1;
  int16_t result = RunRebuild(&rebuild, copied);
  Release(&rebuild);
  CloseDataFile(claim);
  gRebuildCancel = false;
  return result;
}

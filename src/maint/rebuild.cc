// KorFix: rebuilds a dataset's group table and first-key file from the
// groups in its data file. It trusts the groups and never writes the data
// file; the new map file and first-key file are written under temporary
// names beside the old ones and renamed into place only when everything
// succeeded, so a rebuild that fails leaves the dataset as it found it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/call_frame.h"
#include "korbase.h"
#include "keys/key_text.h"
#include "lock/pump.h"
#include "store/dataset.h"
#include "store/files.h"

namespace kor {
namespace {

// Set by KorFix with mode -1, typically from a posted message that the
// walk's pump dispatches; cleared whenever a rebuild ends.
bool gRebuildCancel = false;

enum : int16_t {
  FIX_SEEK = 1,               // positioning in the data file failed
  FIX_READ = 2,               // a slot's first bytes could not be read
  FIX_FIRST_KEY_WRITE = 3,
  FIX_GAP = 4,                // a used slot follows an empty one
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
constexpr uint16_t MIN_GROUP_SIZE = 1024;
constexpr uint16_t MAX_GROUP_SIZE = 32768;
constexpr uint32_t MAX_SLOTS = 2u * 65535u;  // groupCount and spareGroups are 16-bit

// What the walk learns about one slot from its first entry.
struct SlotInfo {
  uint16_t segment;
  uint8_t empty;
  uint8_t keyLength;
  uint8_t key[256];  // the whole first key, zero-ended
};

struct FixPaths {
  char map[PATH_BUFFER];
  char data[PATH_BUFFER];
  char firstKey[PATH_BUFFER];
  char newMap[TEMP_PATH_BUFFER];
  char newFirstKey[TEMP_PATH_BUFFER];
};

// Everything one rebuild holds, released together by Release.
struct Rebuild {
  FixPaths paths;
  MapHeader header;
  bool keepFirstKey;
  std::FILE *data;
  std::FILE *firstKey;
  std::FILE *map;
  uint32_t total;
  SlotInfo *slots;
  uint32_t *table;
};

// The files are named by the same rule as everywhere else in the library
// (a name such as CUST.DAT gives CUST.DAm), so that the rebuild always works
// on the file set that create and open use.
bool DerivePaths(const char *name, FixPaths *paths) {
  if (!DeriveDataPath(name, paths->data)) return false;
  DeriveSiblingPath(paths->data, KIND_MAP, paths->map);
  DeriveSiblingPath(paths->data, KIND_FIRST_KEY, paths->firstKey);
  std::snprintf(paths->newMap, sizeof paths->newMap, "%s%s", paths->map, TEMP_SUFFIX);
  std::snprintf(paths->newFirstKey, sizeof paths->newFirstKey, "%s%s", paths->firstKey,
                TEMP_SUFFIX);
  return true;
}

bool FileThere(const char *path) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Puts from in the place of to. Where the platform's rename refuses an
// existing target, the target is removed first.
bool ReplaceWith(const char *from, const char *to) {
  if (std::rename(from, to) == 0) return true;
  std::remove(to);
  return std::rename(from, to) == 0;
}

void CloseStream(std::FILE **f) {
  if (*f != nullptr) std::fclose(*f);
  *f = nullptr;
}

void Release(Rebuild *r) {
  CloseStream(&r->data);
  CloseStream(&r->firstKey);
  CloseStream(&r->map);
  // Nothing is left under the temporary names (after a commit they are gone).
  std::remove(r->paths.newFirstKey);
  std::remove(r->paths.newMap);
  if (r->slots != nullptr) plat::MemFree(r->slots);
  if (r->table != nullptr) plat::MemFree(r->table);
  r->slots = nullptr;
  r->table = nullptr;
}

// Reads the old header. Its signature is not compared (it is written anew),
// but a header whose geometry cannot describe any data file is refused.
int16_t ReadHeader(Rebuild *r) {
  std::FILE *map = std::fopen(r->paths.map, "rb");
  if (map == nullptr) return FIX_MAP_OPEN;
  size_t got = std::fread(&r->header, 1, MAP_HEADER_SIZE, map);
  std::fclose(map);
  if (got != MAP_HEADER_SIZE) return KOR_BAD_FILE;
  const MapHeader &h = r->header;
  if (h.groupSize < MIN_GROUP_SIZE || h.groupSize > MAX_GROUP_SIZE) return KOR_BAD_FILE;
  if (h.firstKeyRecordSize < 3 || h.firstKeyRecordSize > MAX_FIRST_KEY_RECORD) {
    return KOR_BAD_FILE;
  }
  return 0;
}

// The slots are the whole groups the data file holds: the old groupCount
// and spareGroups add up to exactly that count.
int16_t OpenDataStream(Rebuild *r) {
  r->data = std::fopen(r->paths.data, "rb");
  if (r->data == nullptr) return FIX_DATA_OPEN;
  if (std::fseek(r->data, 0, SEEK_END) != 0) return FIX_SEEK;
  long length = std::ftell(r->data);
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

// A first-key record as the group layer writes it: the first entry's
// segment, its key cut to firstKeyRecordSize - 3 bytes, and always a zero
// byte, so every reader finds the key ended within the record.
int16_t AppendFirstKeyRecord(Rebuild *r, const SlotInfo &slot) {
  if (!r->keepFirstKey) return 0;
  uint8_t record[MAX_FIRST_KEY_RECORD] = {};
  uint16_t size = r->header.firstKeyRecordSize;
  Put16(record, slot.segment);
  size_t keyBytes = std::min<size_t>(slot.keyLength, size - 3u);
  std::memcpy(record + 2, slot.key, keyBytes);
  if (std::fwrite(record, 1, size, r->firstKey) != size) return FIX_FIRST_KEY_WRITE;
  return 0;
}

// Reads the first 512 bytes of slot i (more than any first entry needs:
// its key ends before byte 265) and notes its first entry.
int16_t ReadSlot(Rebuild *r, uint32_t i) {
  uint8_t group[PARTIAL_READ];
  long offset = static_cast<long>(static_cast<uint64_t>(i) * r->header.groupSize);
  if (std::fseek(r->data, offset, SEEK_SET) != 0) return FIX_SEEK;
  if (std::fread(group, 1, sizeof group, r->data) != sizeof group) return FIX_READ;
  SlotInfo &slot = r->slots[i];
  slot.empty = Get16(group + 4) == 0;
  if (!slot.empty) {
    slot.segment = Get16(group + 6);
    slot.keyLength = group[8];
    std::memcpy(slot.key, group + 9, slot.keyLength);
    slot.key[slot.keyLength] = 0;
  }
  return AppendFirstKeyRecord(r, slot);
}

int16_t WalkSlots(Rebuild *r) {
  if (r->keepFirstKey) {
    r->firstKey = std::fopen(r->paths.newFirstKey, "wb");
    if (r->firstKey == nullptr) return FIX_FIRST_KEY_CREATE;
  }
  for (uint32_t i = 0; i < r->total; ++i) {
    if (i % 5 != 0) PumpMessage();
    if (gRebuildCancel) return KOR_INTERUPTED;
    int16_t code = ReadSlot(r, i);
    if (code != 0) return code;
  }
  if (!r->keepFirstKey) return 0;
  // Buffered writes reach the file only here; a failure is a failed write.
  int closed = std::fclose(r->firstKey);
  r->firstKey = nullptr;
  if (closed != 0) return FIX_FIRST_KEY_WRITE;
  std::FILE *check = std::fopen(r->paths.newFirstKey, "rb");
  if (check == nullptr) return FIX_FIRST_KEY_REOPEN;
  bool whole = std::fseek(check, 0, SEEK_END) == 0 &&
               std::ftell(check) ==
                   static_cast<long>(static_cast<uint64_t>(r->total) * r->header.firstKeyRecordSize);
  std::fclose(check);
  return whole ? 0 : FIX_FIRST_KEY_WRITE;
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

// How many slots, from slot 1 on, are live groups.
//
// A group removal moves the highest live group down into the freed slot and
// leaves its old slot as it was, so the slots above groupCount may hold
// stale copies of live groups; the live groups are always exactly slots 1
// to groupCount. So a header count that the data agrees with (within the
// file, and no empty slot among the live ones unless the only group is
// empty) is taken as it stands, and every slot above it is a spare whatever
// it holds. Only when the header cannot be trusted are the live groups the
// used slots before the first empty one; a used slot after an empty one is
// then a gap that the rebuild cannot place (4), and a slot that begins
// exactly like a lower one ends the run as a stale copy.
int16_t CountLiveGroups(Rebuild *r, uint32_t *live) {
  uint32_t firstEmpty = r->total;
  for (uint32_t i = 0; i < r->total; ++i) {
    if (r->slots[i].empty) {
      firstEmpty = i;
      break;
    }
  }
  uint32_t count = r->header.groupCount;
  if (count >= 1 && count <= r->total && (count == 1 || firstEmpty >= count)) {
    *live = count;
    return 0;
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

// The new table: the live groups in key order, then the spare slots in
// slot order. The header describes exactly this table, which ends the map
// file (no reserve behind it); the raised structureCount tells any process
// that still has the dataset open to read the table again.
int16_t BuildTable(Rebuild *r, uint32_t live) {
  if (live > 65535 || r->total - live > 65535) return KOR_BAD_FILE;
  SortLive(r, live);
  for (uint32_t i = 0; i < live; ++i) r->table[i] = r->table[i] + 1;
  for (uint32_t i = live; i < r->total; ++i) r->table[i] = i + 1;
  MapHeader &h = r->header;
  std::memcpy(h.signature, "KORBS20", 8);
  h.groupCount = static_cast<uint16_t>(live);
  h.spareGroups = static_cast<uint16_t>(r->total - live);
  h.tableReserve = 0;
  h.groupTableOffset = GROUP_TABLE_OFFSET;
  h.structureCount += 1;
  return 0;
}

// The whole table is written, 4 bytes per slot, however many slots there are.
int16_t WriteMapFile(Rebuild *r) {
  r->map = std::fopen(r->paths.newMap, "wb");
  if (r->map == nullptr) return FIX_MAP_CREATE;
  if (std::fwrite(&r->header, 1, MAP_HEADER_SIZE, r->map) != MAP_HEADER_SIZE) {
    return FIX_HEADER_WRITE;
  }
  if (std::fwrite(r->table, sizeof(uint32_t), r->total, r->map) != r->total) {
    return FIX_TABLE_WRITE;
  }
  int closed = std::fclose(r->map);
  r->map = nullptr;
  return closed == 0 ? 0 : FIX_TABLE_WRITE;
}

// Puts the new files in place. The first-key file goes first: its records
// describe slots, not table positions, so it is right beside the old map
// file too, and a failure to replace the map file leaves a sound dataset.
int16_t Commit(Rebuild *r) {
  if (r->keepFirstKey) {
    if (!ReplaceWith(r->paths.newFirstKey, r->paths.firstKey)) return FIX_FIRST_KEY_CREATE;
  } else if (std::remove(r->paths.firstKey) != 0 && FileThere(r->paths.firstKey)) {
    return FIX_FIRST_KEY_CREATE;
  }
  if (!ReplaceWith(r->paths.newMap, r->paths.map)) return FIX_MAP_CREATE;
  return 0;
}

int16_t RunRebuild(Rebuild *r, const char *name) {
  if (!DerivePaths(name, &r->paths)) return FIX_MAP_OPEN;
  int16_t code = ReadHeader(r);
  if (code == 0) code = OpenDataStream(r);
  if (code == 0) code = AllocateTables(r);
  if (code == 0) code = WalkSlots(r);
  uint32_t live = 0;
  if (code == 0) code = CountLiveGroups(r, &live);
  if (code == 0) code = BuildTable(r, live);
  if (code == 0) code = WriteMapFile(r);
  CloseStream(&r->data);
  if (code == 0) code = Commit(r);
  return code;
}

}  // namespace
}  // namespace kor

int16_t KOR_API KorFix(KorStr *name, int16_t *mode) {
  using namespace kor;
  if (mode == nullptr) return KOR_BAD_PARAMETER_VALUE;
  if (*mode == -1) {
    gRebuildCancel = true;
    return KOR_OK;
  }
  char copied[NAME_BUFFER];
  if (!CopyInput(name, copied, sizeof copied)) return KOR_BAD_PARAMETER_VALUE;
  Rebuild rebuild{};
  rebuild.keepFirstKey = *mode != 1;
  int16_t result = RunRebuild(&rebuild, copied);
  Release(&rebuild);
  gRebuildCancel = false;
  return result;
}

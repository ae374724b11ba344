// The rebuild's result: the new file set written beside the dataset, checked
// as a next user would meet it, and only then renamed into place.
//
// The order of the renames matters to a rebuild cut off on the way. The new
// set passes its check first; its map file is then renamed to a marker name
// (the commit), after which the data file and the first-key file are
// renamed over the old ones and the marker last over the old map file. A
// rebuild that finds the marker finishes those renames before anything
// else; one that finds the new set without it removes it, since the set was
// never checked whole.
#include "repair/rebuild_state.h"

#include <algorithm>
#include <cstring>

#include "dataset/dataset.h"
#include "fields/key_definitions.h"
#include "files/files.h"
#include "index/group.h"
#include "index/sync.h"
#include "records/key_walk.h"
#include "repair/repair.h"
#include "repair/repair_io.h"

namespace kor::repair {
namespace {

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
// nullptr for a spare.
const uint8_t *FinalGroup(Rebuild *r, uint32_t i) {
  if (i >= r->keptCount) return nullptr;
  return r->rewriteData ? GroupOf(r, r->kept[i]) : GroupOf(r, i);
}

// A spare slot as it stands in the old data file, when it holds a sound
// group (a stale copy stays as it was); an empty group in its place when
// it does not, or when the data file is written anew.
void SpareGroup(Rebuild *r, uint32_t i, uint8_t *g) {
  const uint16_t size = r->header.groupSize;
  if (!r->rewriteData && ReadExactly(r->data, static_cast<uint64_t>(i) * size, g, size) &&
      GroupIsSound(g, size)) {
    return;
  }
  std::memset(g, 0, size);
  SetGroupUsedBytes(g, EMPTY_GROUP_USED);
  r->slots[i].empty = 1;
}

// The live groups in key order in slots 1 .. n, then the spares: the file
// keeps its number of slots.
Status WriteDataFile(Rebuild *r) {
  const uint16_t size = r->header.groupSize;
  FileHandle out = CreateNew(r->paths.newData);
  if (out == plat::kNoFile) return kFixDataOpen;
  OwnedBytes spare;
  Status code = spare.Allocate(size, Fill::kZero) ? Status::kOk : kFixTableMemory;
  for (uint32_t i = 0; Ok(code) && i < r->total; ++i) {
    const uint8_t *g = FinalGroup(r, i);
    if (g == nullptr) {
      SpareGroup(r, i, spare.get());
      g = spare.get();
    }
    if (!WriteAll(out, g, size)) code = kFixDataWrite;
  }
  if (Ok(code) && !SyncedIfAsked(out)) code = kFixDataWrite;
  if (!CloseHandle(&out) && Ok(code)) code = kFixDataWrite;
  return code;
}

Status WriteFirstKeyFile(Rebuild *r) {
  if (!r->keepFirstKey) return Status::kOk;
  r->firstKey = CreateNew(r->paths.newFirstKey);
  if (r->firstKey == plat::kNoFile) return kFixFirstKeyCreate;
  const uint16_t size = r->header.firstKeyRecordSize;
  uint8_t record[MAX_FIRST_KEY_RECORD];
  for (uint32_t i = 0; i < r->total; ++i) {
    const uint8_t *g = FinalGroup(r, i);
    if (g != nullptr) {
      FirstKeyRecordOf(g, size, record);
    } else {
      FirstKeyRecordOf(r->slots[i], size, record);
    }
    if (!WriteAll(r->firstKey, record, size)) return kFixFirstKeyWrite;
  }
  if (!SyncedIfAsked(r->firstKey) || !CloseHandle(&r->firstKey)) return kFixFirstKeyWrite;
  FileHandle check = OpenForReading(r->paths.newFirstKey);
  if (check == plat::kNoFile) return kFixFirstKeyReopen;
  const bool whole = LengthOf(check) == static_cast<int64_t>(static_cast<uint64_t>(r->total) * size);
  CloseHandle(&check);
  return whole ? Status::kOk : kFixFirstKeyWrite;
}

// The new table: the live groups in key order, then the spare slots in
// slot order. The header describes exactly this table, which ends the map
// file (no reserve behind it); the raised structureCount tells any process
// that still has the dataset open to read the table again. The record
// counts are those of the entries, unless a damaged group hides some.
Status BuildTable(Rebuild *r) {
  const uint32_t live = r->keptCount;
  if (live > 65535 || r->total - live > 65535) return Status::kBadFile;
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
  return Status::kOk;
}

// The whole table is written, 4 bytes per slot, however many slots there are.
Status WriteMapFile(Rebuild *r) {
  r->map = CreateNew(r->paths.newMap);
  if (r->map == plat::kNoFile) return kFixMapCreate;
  if (!WriteAll(r->map, &r->header, MAP_HEADER_SIZE)) return kFixHeaderWrite;
  if (!WriteAll(r->map, r->table.get(), sizeof(uint32_t) * r->total)) return kFixTableWrite;
  if (!SyncedIfAsked(r->map)) return kFixTableWrite;
  return CloseHandle(&r->map) ? Status::kOk : kFixTableWrite;
}

// Walks one key from before its first entry to its end as KorGet's walk
// does, reading each record it names; false at anything but the end. For
// the primary key the walk must meet exactly `expected` records.
bool WalksWhole(DatasetControlBlock *block, int keyNumber, bool counted, uint32_t expected) {
  KeyDescriptor *key = DescriptorOf(block, keyNumber);
  if (key == nullptr) return false;
  PlaceBeforeFirst(key);
  const uint32_t limit = block->header.recordCount + 1;
  uint32_t walked = 0;
  for (;;) {
    uint8_t found[256] = {}, primary[256] = {};
    const Status step = NextByKey(block, keyNumber, found, primary);
    if (step == Status::kNotFound) break;
    if (Failed(step) || ++walked > limit) return false;
    OwnedBytes record;
    if (Failed(FetchRecordOf(block, primary, &record, keyNumber, keyNumber > 0 ? found : nullptr))) return false;
  }
  return !counted || walked == expected;
}

// Opens the new set as KorOpen does and walks every key.
bool EveryKeyWalks(Rebuild *r) {
  OpenedDataset opened;
  if (Failed(opened.Open(r->paths.newData, MODE_READ | OPEN_REQUEST))) return false;
  DatasetControlBlock *block = opened.block();
  bool sound = Ok(EnsureDatasetReady(block)) && LoadKeyDefinitions(block);
  for (int16_t d = 0; sound && d < block->keyCount; ++d) {
    sound = WalksWhole(block, block->keyTable[d].fieldNumber, d == 0 && !r->opaque, r->primaries);
  }
  return sound;
}

// The new set must be one that validation finds clean and whose every key
// walks to its end.
Status CheckNewSet(Rebuild *r) {
  OwnedArray<char> text;
  uint32_t length = 0;
  const bool clean = Ok(ValidateDataset(r->paths.newData, &text, &length)) && ReportIsClean(text.get(), length);
  const bool sound = clean && EveryKeyWalks(r);
  // The check's opens made these for the new set; the dataset has its own.
  RemoveIfThere(r->paths.newLock);
  RemoveIfThere(r->paths.newJournal);
  return sound ? Status::kOk : kFixUnsoundResult;
}

}  // namespace

void RemoveNewSet(const FixPaths &p) {
  for (const char *path : {p.newData, p.newMap, p.newFirstKey, p.newLock, p.newJournal}) RemoveIfThere(path);
}

Status FinishEarlierRebuild(const FixPaths &p) {
  const bool keep = FileThere(p.committedKeep);
  if (!keep && !FileThere(p.committedDrop)) {
    RemoveNewSet(p);
    return Status::kOk;
  }
  if (FileThere(p.newData) && !ReplaceWith(p.newData, p.data)) return kFixDataOpen;
  if (keep) {
    if (FileThere(p.newFirstKey) && !ReplaceWith(p.newFirstKey, p.firstKey)) return kFixFirstKeyCreate;
  } else if (FileThere(p.firstKey) && DeleteDataFile(p.firstKey) != 0) {
    return kFixFirstKeyCreate;
  }
  if (!ReplaceWith(keep ? p.committedKeep : p.committedDrop, p.map)) return kFixMapCreate;
  if (!NamesSyncedIfAsked(p.map)) return kFixMapCreate;
  RemoveNewSet(p);
  return Status::kOk;
}

Status WriteCheckAndCommit(Rebuild *r) {
  Status code = WriteDataFile(r);
  CloseHandle(&r->data);
  if (Ok(code)) code = WriteFirstKeyFile(r);
  if (Ok(code)) code = BuildTable(r);
  if (Ok(code)) code = WriteMapFile(r);
  if (Ok(code)) code = CheckNewSet(r);
  if (Failed(code)) return code;
  const char *committed = r->keepFirstKey ? r->paths.committedKeep : r->paths.committedDrop;
  if (!ReplaceWith(r->paths.newMap, committed) || !NamesSyncedIfAsked(committed)) return kFixMapCreate;
  return FinishEarlierRebuild(r->paths);
}

}  // namespace kor::repair

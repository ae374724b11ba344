// The undo journal: before-images written ahead of a change's writes, one
// small write to invalidate them after its last, and the rollback of a
// change whose writer died in between.
#include "files/journal.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "files/group_cache.h"
#include "files/map_lock.h"
#include "format/codes.h"
#include "platform/platform.h"

namespace kor {

JournalSettings gJournalSettings;

void LoadJournalSettings() {
  JournalSettings settings;
  settings.enabled = plat::ProfileInt("Options", "Journal", 1) != 0;
  settings.syncWrites = plat::ProfileInt("Options", "SyncWrites", 0) != 0;
  gJournalSettings = settings;
}

// One bit per unit (a group slot, a first-key record) of a file as it was
// when the change began: set once the unit's before-image is saved.
struct UnitMap {
  OwnedBytes bits;
  uint32_t units = 0;
  uint32_t unit = 0;
  void Release() {
    bits.Reset();
    units = 0;
  }
};

// What an open knows of its journal (FileSet::journal), and of the change
// under way. Its handle is closed when it goes.
struct JournalState {
  JournalState() = default;
  JournalState(const JournalState &) = delete;
  JournalState &operator=(const JournalState &) = delete;
  ~JournalState() {
    if (file > 0) CloseDataFile(file);
  }

  FileHandle file = 0;
  bool writes = false;  // the handle was opened for writing
  char path[PATH_BUFFER] = {};
  bool generationKnown = false;
  // The last generation in the file, as the look for a dead writer's change
  // found it (at MapLockTurns() lookedAt), so that the change that follows
  // in the same hold of the map lock need not read it again.
  bool looked = false;
  uint32_t lookedGeneration = 0;
  uint64_t lookedAt = 0;
  // The map file's header as this open read it in the hold of the map lock
  // numbered headerTurn (MapLockTurns), with no write of this open to the
  // file since: a change begun in the same hold takes its before-image from
  // here, since no other process writes the file while the lock is held.
  bool headerKnown = false;
  uint64_t headerTurn = 0;
  uint8_t header[MAP_HEADER_SIZE] = {};
  bool active = false;
  bool stale = false;     // a rollback of this open's change failed
  bool off = false;       // this open keeps no journal
  bool unsynced = false;  // journal writes not yet flushed (SyncWrites)
  bool written[3] = {};   // dataset files written by the change
  uint32_t end = 0;       // where the next record goes
  // Room for one record of a group or first-key record, taken when the
  // change begins so that no later write of it can fail for memory.
  OwnedBytes scratch;
  JournalHead head = {};
  UnitMap saved[3];       // the units of each file saved so far
};

// The one way a journal state is ended: through the library's allocator,
// as Owned ends every object, here where the type is known.
template <>
void Owned<JournalState>::Destroy(JournalState *object) {
  if (object == nullptr) return;
  object->~JournalState();
  plat::MemFree(object);
}

namespace {

constexpr char JOURNAL_MAGIC[8] = {'K', 'O', 'R', 'J', 'N', 'L', '1', 0};
constexpr uint32_t HEAD_SIZE = sizeof(JournalHead);
constexpr uint32_t COUNTERS_OFFSET = offsetof(MapHeader, changeCount);
constexpr uint32_t STRUCTURE_OFFSET = offsetof(MapHeader, structureCount);
constexpr uint16_t JOURNAL_FLAGS = FILE_ACCESS_READWRITE | FILE_SHARE_DENY_NONE;
constexpr uint16_t JOURNAL_READ_FLAGS = FILE_ACCESS_READ | FILE_SHARE_DENY_NONE;
// No before-image is ever longer than the longest map file (header, the
// largest table and its reserve); anything longer is damage.
constexpr uint32_t LONGEST_IMAGE = 1u << 20;

// CRC-32 (the reflected polynomial 0xEDB88320) eight bytes at a time:
// table k gives the remainder of a byte followed by k zero bytes, so that
// the eight bytes' contributions are looked up independently and combined
// by XOR. Table 0 alone is the classic byte-at-a-time table.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t k = 1; k < 8; ++k) tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
  }
  return tables;
}
constexpr CrcTables CRC_TABLES = MakeCrcTables();

JournalState *StateOf(const FilesState *files) { return files->journal.get(); }

FileHandle &FileOf(FilesState *files, FileKind kind) {
  return kind == KIND_DATA ? files->dataFile : kind == KIND_MAP ? files->mapFile : files->firstKeyFile;
}

uint32_t HeadChecksum(const JournalHead &head) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&head);
  return Crc32(bytes + 16, HEAD_SIZE - 16);
}

bool HeadIsValid(const JournalHead &head) {
  return std::memcmp(head.magic, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) == 0 &&
         head.state == JOURNAL_VALID && head.checksum == HeadChecksum(head);
}

bool WriteHead(FileHandle file, JournalHead *head) {
  head->checksum = HeadChecksum(*head);
  return WriteAt(file, 0, head, HEAD_SIZE);
}

// The file's length, or JOURNAL_NO_FILE for a file the set does not have.
uint32_t LengthOf(FileHandle file) {
  if (file <= 0) return JOURNAL_NO_FILE;
  int64_t end = SeekData(file, 0, 2);
  return end < 0 || end > 0xFFFFFFFFll ? JOURNAL_NO_FILE - 1 : static_cast<uint32_t>(end);
}

bool SetLength(FileHandle file, uint32_t length) {
  if (SeekData(file, length, 0) != static_cast<int64_t>(length)) return false;
  uint8_t none = 0;
  return WriteData(file, &none, 0) == 0;
}

JournalState *EnsureState(FilesState *files) {
  if (!files->journal) {
    files->journal = Owned<JournalState>::Make();
    if (!files->journal) return nullptr;
    DeriveSiblingPath(files->dataPath, KIND_JOURNAL, files->journal->path);
  }
  return files->journal.get();
}

// Opens the journal: for writing (made when it is not there), or for the
// look a reader takes. A handle opened for reading is traded for one that
// writes when a write needs it.
bool OpenJournal(JournalState *journal, bool write) {
  if (journal->file > 0 && (journal->writes || !write)) return true;
  FileHandle file = OpenDataFile(journal->path, write ? JOURNAL_FLAGS : JOURNAL_READ_FLAGS);
  // Made only when it is not there: one that could not be opened now may
  // hold the before-images of a change still to be put back.
  if (file == plat::kBadFile && write && FileIsAbsent(journal->path) != 0) {
    file = CreateDataFile(journal->path, 0);
  }
  if (file == plat::kBadFile) return false;
  // With SyncWrites the journal's name reaches the disk before a change
  // relies on it: a power failure must not take away the file that holds
  // the before-images while the changes they undo stay. Once per handle.
  if (write && gJournalSettings.syncWrites && !plat::FlushFolderOf(journal->path)) {
    CloseDataFile(file);
    return false;
  }
  if (journal->file > 0) CloseDataFile(journal->file);
  journal->file = file;
  journal->writes = write;
  return true;
}

// Appends the record whose before-image the scratch area holds after the
// room for its head: head, bytes and checksum in one write.
bool AppendScratch(JournalState *journal, FileKind kind, uint32_t offset, uint32_t length) {
  uint8_t *record = journal->scratch.get();
  const uint32_t total = static_cast<uint32_t>(sizeof(JournalRecordHead)) + length + 4u;
  JournalRecordHead head{journal->head.generation, static_cast<uint32_t>(kind), offset, length};
  std::memcpy(record, &head, sizeof head);
  Put32(record + sizeof head + length, Crc32(record, sizeof head + length));
  if (!WriteAt(journal->file, journal->end, record, total)) return false;
  journal->end += total;
  journal->unsynced = true;
  return true;
}

void ReleaseChange(JournalState *journal) {
  for (UnitMap &map : journal->saved) map.Release();
  journal->scratch.Reset();
}

bool AllocateUnits(UnitMap *map, uint32_t length, uint32_t unit) {
  map->Release();
  map->unit = unit;
  if (length == JOURNAL_NO_FILE || unit == 0) return true;
  map->units = (length + unit - 1) / unit;
  return map->bits.Allocate(map->units / 8 + 1, Fill::kZero);
}

// The counters a write to the map file carries, as far as it covers them.
// True when they differ from those the journal says were last written.
bool NoteCounters(JournalHead *head, uint32_t offset, const uint8_t *bytes, uint32_t count) {
  bool moved = false;
  auto take = [&](uint32_t at, uint32_t *published) {
    if (offset > at || offset + count < at + 4) return;
    uint32_t value = Get32(bytes + (at - offset));
    if (value != *published) moved = true;
    *published = value;
  };
  const uint32_t previous = head->publishedChange;
  take(COUNTERS_OFFSET, &head->publishedChange);
  // The map file holds the new counters only once the write that the
  // journal names them for is done: until then it holds the previous ones.
  if (head->publishedChange != previous) head->previousChange = previous;
  take(STRUCTURE_OFFSET, &head->publishedStructure);
  return moved;
}

Status RollBackBlock(FilesState *files, JournalState *journal, bool *rolledBack);
void ReleaseChange(JournalState *journal);

bool IsSaved(const UnitMap &map, uint32_t u) { return (map.bits[u / 8] & (1u << (u % 8))) != 0; }
void MarkSaved(UnitMap *map, uint32_t u) {
  map->bits[u / 8] = static_cast<uint8_t>(map->bits[u / 8] | (1u << (u % 8)));
}

// The generation a new change takes. A rollback takes the records that
// follow the head for as long as they carry its generation, so a new change
// must take a generation that no record left in the file has: one above the
// last change's, whoever made it. In the shared modes every writer writes
// this file, under the map lock that is held now, so the last generation is
// read from the file at every change; a generation counted by this open
// alone would meet the other writers' ones, and a rollback of a short
// change would then go on into a longer older change's records and put back
// its old groups. Alone with the files (mode 1) the open's own count stays
// right.
uint32_t NextGeneration(const FilesState *files, JournalState *journal) {
  // Nobody but the lock's holder writes the file, so a generation read
  // since the map lock was taken is still the last one.
  if (!journal->generationKnown || files->sharedMode) {
    bool found = journal->looked && journal->lookedAt == MapLockTurns();
    uint32_t last = journal->lookedGeneration;
    JournalHead old = {};
    if (!found && ReadAt(journal->file, 0, &old, HEAD_SIZE) &&
        std::memcmp(old.magic, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) == 0) {
      found = true;
      last = old.generation;
    }
    if (found && last - journal->head.generation < 0x80000000u) journal->head.generation = last;
    journal->generationKnown = true;
  }
  journal->looked = false;
  return journal->head.generation + 1;
}

// A new head for the change of this generation, with the files' lengths as
// they stand. False when a length cannot be had (it could not be put back)
// or the map file's is out of bounds.
bool StartHead(FilesState *files, uint32_t generation, JournalHead *head) {
  std::memset(head, 0, sizeof *head);
  std::memcpy(head->magic, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  head->state = JOURNAL_VALID;
  head->generation = generation;
  for (int k = 0; k < 3; ++k) {
    head->lengths[k] = LengthOf(FileOf(files, static_cast<FileKind>(k)));
    if (head->lengths[k] == JOURNAL_NO_FILE - 1) return false;
  }
  return head->lengths[KIND_MAP] >= MAP_HEADER_SIZE && head->lengths[KIND_MAP] <= LONGEST_IMAGE;
}

// The memory a change holds until it ends: the scratch record and a map of
// saved units per file. The map file is saved in units of a header's
// length: the header (with the counters every change writes) at once, the
// table's units only when a change writes them (a split or a removal).
bool TakeChangeMemory(JournalState *journal, const MapHeader &header) {
  const JournalHead &head = journal->head;
  uint32_t unit = header.groupSize > header.firstKeyRecordSize ? header.groupSize : header.firstKeyRecordSize;
  if (unit < MAP_HEADER_SIZE) unit = MAP_HEADER_SIZE;
  if (!journal->scratch.Allocate(sizeof(JournalRecordHead) + unit + 4u, Fill::kAsIs) ||
      !AllocateUnits(&journal->saved[KIND_MAP], head.lengths[KIND_MAP], MAP_HEADER_SIZE) ||
      !AllocateUnits(&journal->saved[KIND_DATA], head.lengths[KIND_DATA], header.groupSize) ||
      !AllocateUnits(&journal->saved[KIND_FIRST_KEY], head.lengths[KIND_FIRST_KEY],
                     header.firstKeyRecordSize)) {
    ReleaseChange(journal);
    return false;
  }
  return true;
}

// The unit of a group or first-key record that the caller writes right
// after the write that begins a change: it joins the start, in the same
// write. None (map nullptr) when the next write is the map file's or is not
// one whole unit of the file as it stands.
struct NextUnit {
  UnitMap *map = nullptr;
  uint32_t unit = 0;
  uint32_t size = 0;
};
NextUnit NextUnitOf(JournalState *journal, const NextWrite *next) {
  if (next == nullptr || next->kind == KIND_MAP) return {};
  UnitMap *map = &journal->saved[next->kind];
  const uint32_t length = journal->head.lengths[next->kind];
  if (map->bits.empty() || map->unit == 0 || next->offset % map->unit != 0 || next->count > map->unit ||
      next->offset >= length) {
    return {};
  }
  const uint32_t size = length - next->offset < map->unit ? length - next->offset : map->unit;
  return {map, next->offset / map->unit, size};
}

// The start of a change's journal: the head, then the map file's header as
// it stands, then the next unit's before-image, written with one write of
// *total bytes. The head names the counters the map header holds and those
// of the write that begins the change (kind, offset, bytes, count).
bool WriteStart(FilesState *files, uint16_t groupSize, JournalState *journal, FileKind kind, uint32_t offset,
                const uint8_t *bytes, uint32_t count, const NextWrite *next, const NextUnit &nextUnit,
                uint32_t *total) {
  constexpr uint32_t mapLength = MAP_HEADER_SIZE;
  JournalHead &head = journal->head;
  const uint32_t recordHead = static_cast<uint32_t>(sizeof(JournalRecordHead));
  const uint32_t firstAt = HEAD_SIZE;
  const uint32_t secondAt = firstAt + recordHead + mapLength + 4u;
  *total = secondAt + (nextUnit.map != nullptr ? recordHead + nextUnit.size + 4u : 0u);
  OwnedBytes owned;
  if (!owned.Allocate(*total, Fill::kAsIs)) return false;
  uint8_t *start = owned.get();
  uint8_t *image = start + firstAt + recordHead;
  if (journal->headerKnown && journal->headerTurn == MapLockTurns()) {
    std::memcpy(image, journal->header, mapLength);
  } else if (!ReadAt(files->mapFile, 0, image, mapLength)) {
    return false;
  }
  if (nextUnit.map != nullptr) {
    uint8_t *second = start + secondAt + recordHead;
    const bool cached = next->kind == KIND_DATA && nextUnit.size == nextUnit.map->unit &&
                        GroupCacheRead(files, groupSize, nextUnit.unit + 1, second, nextUnit.size);
    if (!cached && !ReadAt(FileOf(files, next->kind), next->offset, second, nextUnit.size)) return false;
    JournalRecordHead record{head.generation, static_cast<uint32_t>(next->kind), next->offset, nextUnit.size};
    std::memcpy(start + secondAt, &record, sizeof record);
    Put32(second + nextUnit.size, Crc32(start + secondAt, recordHead + nextUnit.size));
  }
  head.beforeChange = head.publishedChange = head.previousChange = Get32(image + COUNTERS_OFFSET);
  head.beforeStructure = head.publishedStructure = Get32(image + STRUCTURE_OFFSET);
  if (kind == KIND_MAP) NoteCounters(&head, offset, bytes, count);
  head.checksum = HeadChecksum(head);
  std::memcpy(start, &head, HEAD_SIZE);
  JournalRecordHead record{head.generation, KIND_MAP, 0, mapLength};
  std::memcpy(start + firstAt, &record, sizeof record);
  Put32(image + mapLength, Crc32(start + firstAt, recordHead + mapLength));
  return WriteAt(journal->file, 0, start, *total);
}

// Starts the journal of a change: the head with the files' lengths and the
// map file as it stands (header and table) as its first record, in one
// write. The counters of the write that starts it are named at once.
bool Begin(FilesState *files, const MapHeader &header, JournalState *journal, FileKind kind,
           uint32_t offset, const uint8_t *bytes, uint32_t count, const NextWrite *next) {
  if (!OpenJournal(journal, true)) return false;
  // The before-images of a change that could not be taken back are still
  // needed: nothing begins over them until they are put back.
  bool rolledBack = false;
  if (journal->stale && Failed(RollBackBlock(files, journal, &rolledBack))) return false;
  const uint32_t generation = NextGeneration(files, journal);
  if (!StartHead(files, generation, &journal->head) || !TakeChangeMemory(journal, header)) return false;
  const NextUnit nextUnit = NextUnitOf(journal, next);
  uint32_t total = 0;
  if (!WriteStart(files, header.groupSize, journal, kind, offset, bytes, count, next, nextUnit, &total)) {
    ReleaseChange(journal);
    return false;
  }
  MarkSaved(&journal->saved[KIND_MAP], 0);
  if (nextUnit.map != nullptr) MarkSaved(nextUnit.map, nextUnit.unit);
  journal->end = total;
  journal->unsynced = true;
  journal->active = true;
  for (bool &w : journal->written) w = false;
  return true;
}

enum class RunSaved { kDone, kNoMemory, kFailed };

// Saves the units [first, end) of a file, none of them saved yet, with one
// read of the file and one write of their records, which lie in the journal
// exactly as one write per unit would have put them (a split's table takes
// a unit per 1068 bytes).
RunSaved SaveRun(FilesState *files, JournalState *journal, FileKind kind, uint32_t first,
                 uint32_t end) {
  UnitMap &map = journal->saved[kind];
  const uint32_t length = journal->head.lengths[kind];
  const uint32_t from = first * map.unit;
  const uint32_t to = end * map.unit < length ? end * map.unit : length;
  const uint32_t recordHead = static_cast<uint32_t>(sizeof(JournalRecordHead));
  const uint32_t records = (end - first) * (recordHead + 4u) + (to - from);
  OwnedBytes owned;
  if (!owned.Allocate(records + (to - from), Fill::kAsIs)) return RunSaved::kNoMemory;
  uint8_t *batch = owned.get();
  uint8_t *span = batch + records;
  bool ok = ReadAt(FileOf(files, kind), from, span, to - from);
  uint8_t *p = batch;
  for (uint32_t at = from; ok && at < to; at += map.unit) {
    const uint32_t size = to - at < map.unit ? to - at : map.unit;
    JournalRecordHead head{journal->head.generation, static_cast<uint32_t>(kind), at, size};
    std::memcpy(p, &head, sizeof head);
    std::memcpy(p + recordHead, span + (at - from), size);
    Put32(p + recordHead + size, Crc32(p, recordHead + size));
    p += recordHead + size + 4u;
  }
  if (!ok || !WriteAt(journal->file, journal->end, batch, records)) return RunSaved::kFailed;
  journal->end += records;
  journal->unsynced = true;
  for (uint32_t u = first; u < end; ++u) MarkSaved(&map, u);
  return RunSaved::kDone;
}

// Saves the before-images of the units of [offset, offset + count) that
// the file had when the change began and that are not saved yet.
bool SaveUnits(FilesState *files, JournalState *journal, FileKind kind, uint32_t offset,
               uint32_t count) {
  UnitMap &map = journal->saved[kind];
  const uint32_t length = journal->head.lengths[kind];
  if (map.bits.empty() || map.unit == 0 || count == 0 || offset >= length) return true;
  const uint32_t last = (offset + count - 1 < length ? offset + count - 1 : length - 1) / map.unit;
  uint8_t *image = journal->scratch.get() + sizeof(JournalRecordHead);
  auto saveOne = [&](uint32_t u) {
    const uint32_t at = u * map.unit;
    const uint32_t size = length - at < map.unit ? length - at : map.unit;
    // The copy of a group that the group cache holds is the group as it
    // was read or last written: no need to read it again.
    // (A unit of the data file is a group.)
    const bool cached = kind == KIND_DATA && size == map.unit &&
                        GroupCacheRead(files, static_cast<uint16_t>(map.unit), u + 1, image, size);
    if (!(cached || ReadAt(FileOf(files, kind), at, image, size)) || !AppendScratch(journal, kind, at, size)) {
      return false;
    }
    MarkSaved(&map, u);
    return true;
  };
  bool ok = true;
  for (uint32_t u = offset / map.unit; ok && u <= last && u < map.units;) {
    if (IsSaved(map, u)) {
      ++u;
      continue;
    }
    // The map file's units come in runs (the table a split writes whole);
    // groups are saved one by one, most from their copies.
    uint32_t end = u + 1;
    while (kind == KIND_MAP && end <= last && end < map.units && !IsSaved(map, end)) ++end;
    const RunSaved run = end - u > 1 ? SaveRun(files, journal, kind, u, end) : RunSaved::kNoMemory;
    ok = run != RunSaved::kFailed;
    // Without memory for the run, the scratch area taken at the start
    // still saves each unit.
    for (; ok && run == RunSaved::kNoMemory && u < end; ++u) ok = saveOne(u);
    u = end;
  }
  return ok;
}

bool FlushJournal(JournalState *journal) {
  if (!gJournalSettings.syncWrites || !journal->unsynced) return true;
  if (!plat::FlushFile(journal->file)) return false;
  journal->unsynced = false;
  return true;
}

// Everything a write of the change needs first: the journal begun, the
// before-images saved, and (SyncWrites) on the disk.
bool Prepare(FilesState *files, const MapHeader &header, FileKind kind, uint32_t offset,
             const uint8_t *bytes, uint32_t count, const NextWrite *next = nullptr) {
  JournalState *journal = EnsureState(files);
  if (journal == nullptr) return false;
  if (!journal->active) {
    if (!Begin(files, header, journal, kind, offset, bytes, count, next)) return false;
  } else if (kind == KIND_MAP && bytes != nullptr && NoteCounters(&journal->head, offset, bytes, count)) {
    if (!WriteHead(journal->file, &journal->head)) return false;
    journal->unsynced = true;
  }
  if (!SaveUnits(files, journal, kind, offset, count)) return false;
  if (!FlushJournal(journal)) return false;
  journal->written[kind] = true;
  return true;
}

bool Journaling(const FilesState *files) {
  return gJournalSettings.enabled && files->writable && (!files->journal || !files->journal->off);
}

}  // namespace

namespace {

// The CRC register carried over bytes, without the inversions at either
// end: eight bytes at a time through the tables, then byte by byte.
uint32_t CrcByTables(uint32_t crc, const uint8_t *p, size_t count) {
  const auto &t = CRC_TABLES;
  for (; count >= 8; count -= 8, p += 8) {
    const uint32_t low = Get32(p) ^ crc;
    const uint32_t high = Get32(p + 4);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; count > 0; --count, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOR_CRC_BY_FOLDING 1

// The same register carried over a multiple of 16 bytes, at least 64, by
// carry-less multiplication: four 16-byte lanes are folded forward 64 bytes
// at a time, then into one, which is reduced to 32 bits (the constants are
// powers of x modulo the polynomial, bit-reflected, and its Barrett
// inverse). Some five times the speed of the tables on a group.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t CrcByFolding(uint32_t crc, const uint8_t *p, size_t count) {
  const __m128i by64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i by4 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  auto load = [](const uint8_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  for (p += 64, count -= 64; count >= 64; p += 64, count -= 64) {
    x1 = Fold(x1, by64, load(p));
    x2 = Fold(x2, by64, load(p + 16));
    x3 = Fold(x3, by64, load(p + 32));
    x4 = Fold(x4, by64, load(p + 48));
  }
  x1 = Fold(Fold(Fold(x1, by16, x2), by16, x3), by16, x4);
  for (; count >= 16; p += 16, count -= 16) x1 = Fold(x1, by16, load(p));
  // 128 bits to 64, 64 to 32, then the Barrett reduction.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, by16, 0x10), _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), by4, 0x00), _mm_srli_si128(x1, 4));
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(q, x1), 1));
}

bool CanFold() {
  static const bool can = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return can;
}
#endif

}  // namespace

uint32_t Crc32(const void *bytes, size_t count, uint32_t crc) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  crc = ~crc;
#ifdef KOR_CRC_BY_FOLDING
  if (count >= 64 && CanFold()) {
    const size_t folded = count & ~size_t{15};
    crc = CrcByFolding(crc, p, folded);
    p += folded;
    count -= folded;
  }
#endif
  return ~CrcByTables(crc, p, count);
}

namespace {

// The map file is about to change: the header read before is not its own
// any more.
void ForgetHeader(FilesState *files, FileKind kind) {
  if (kind == KIND_MAP && files->journal) files->journal->headerKnown = false;
}

}  // namespace

void NoteMapHeaderRead(FilesState *files, const void *header) {
  JournalState *journal = StateOf(files);
  if (journal == nullptr) return;
  std::memcpy(journal->header, header, MAP_HEADER_SIZE);
  journal->headerTurn = MapLockTurns();
  journal->headerKnown = true;
}

bool JournaledWrite(FilesState *files, const MapHeader &header, FileKind kind, uint32_t offset,
                    const void *bytes, uint32_t count, const NextWrite *next) {
  FileHandle file = FileOf(files, kind);
  const bool prepared =
      !Journaling(files) || Prepare(files, header, kind, offset, static_cast<const uint8_t *>(bytes), count, next);
  ForgetHeader(files, kind);
  return prepared && WriteAt(file, offset, bytes, count);
}

Status JournaledSetLength(FilesState *files, const MapHeader &header, FileKind kind, uint32_t length) {
  FileHandle file = FileOf(files, kind);
  if (Journaling(files)) {
    // What a shorter length cuts off is saved first.
    const uint32_t now = LengthOf(file);
    const uint32_t cut = now != JOURNAL_NO_FILE && now > length ? now - length : 0;
    if (!Prepare(files, header, kind, length, nullptr, cut)) return Status::kDiskError;
  }
  ForgetHeader(files, kind);
  return SetLength(file, length) ? Status::kOk : Status::kDiskError;
}

Status JournalCommit(FilesState *files) {
  JournalState *journal = StateOf(files);
  if (journal == nullptr || !journal->active) return Status::kOk;
  if (gJournalSettings.syncWrites) {
    for (int k = 0; k < 3; ++k) {
      FileHandle file = FileOf(files, static_cast<FileKind>(k));
      if (journal->written[k] && file > 0 && !plat::FlushFile(file)) return Status::kDiskError;
    }
  }
  // Only once the change is whole in the files. A commit that fails leaves
  // the change under way: a shared mode takes it back, mode 1 tries again
  // at the next flush.
  const uint32_t invalid = 0;
  if (!WriteAt(journal->file, offsetof(JournalHead, state), &invalid, sizeof invalid)) {
    return Status::kDiskError;
  }
  journal->unsynced = true;
  if (!FlushJournal(journal)) return Status::kDiskError;
  journal->active = false;
  ReleaseChange(journal);
  return Status::kOk;
}

Status JournalSwitchOff(FilesState *files) {
  JournalState *journal = EnsureState(files);
  if (journal == nullptr) return Status::kOutOfMemory;
  journal->off = true;
  return Status::kOk;
}

bool JournalActive(const FilesState *files) {
  const JournalState *journal = StateOf(files);
  return journal != nullptr && journal->active;
}

bool JournalHasImage(const FilesState *files, FileKind kind, uint32_t offset) {
  if (!Journaling(files)) return true;
  const JournalState *journal = StateOf(files);
  if (journal == nullptr || !journal->active) return false;
  const UnitMap &map = journal->saved[kind];
  if (offset >= journal->head.lengths[kind] || map.unit == 0 || map.bits.empty()) return true;
  const uint32_t unit = offset / map.unit;
  return unit >= map.units || IsSaved(map, unit);
}

Status JournalRollBackChange(FilesState *files) {
  JournalState *journal = StateOf(files);
  if (journal == nullptr || !journal->active) return Status::kOk;
  journal->active = false;
  ReleaseChange(journal);
  bool rolledBack = false;
  return RollBackBlock(files, journal, &rolledBack);
}

void JournalRelease(FilesState *files) { files->journal = Owned<JournalState>(); }

// ---- Rollback ------------------------------------------------------------------

namespace {

// The dataset files a rollback writes, each either one this open holds
// for writing or one opened for the rollback alone (closed at the end).
struct RollbackFiles {
  FileHandle file[3] = {0, 0, 0};
  bool owned[3] = {false, false, false};
  RollbackFiles() = default;
  RollbackFiles(const RollbackFiles &) = delete;
  RollbackFiles &operator=(const RollbackFiles &) = delete;
  ~RollbackFiles() {
    for (int k = 0; k < 3; ++k) {
      if (owned[k] && file[k] > 0) CloseDataFile(file[k]);
    }
  }
  // Opens path for writing; an absent first-key file is no failure.
  bool Open(FileKind kind, const char *path, uint16_t flags) {
    if (path == nullptr || path[0] == 0) return kind == KIND_FIRST_KEY;
    FileHandle f = OpenDataFile(path, flags);
    if (f == plat::kBadFile) return kind == KIND_FIRST_KEY && FileIsAbsent(path) != 0;
    file[kind] = f;
    owned[kind] = true;
    return true;
  }
};

// Whether the map file's counters still stand where the journal's writer
// (or an earlier rollback of it) left them. Every writer raises the change
// counter, so another writer's work shows as a counter the journal does not
// name.
bool CountersStand(const JournalHead &head, uint32_t change, uint32_t structure) {
  const bool target = head.targetSet != 0;
  if (target && change == head.targetChange && structure == head.targetStructure) return true;
  if (change != head.beforeChange && change != head.previousChange && change != head.publishedChange) {
    return false;
  }
  return structure - head.beforeStructure <= head.publishedStructure - head.beforeStructure;
}

struct Image {
  JournalRecordHead head;
  OwnedBytes bytes;
};

// Reads the record at `at`; false at the end of the list (a record that
// does not check, or none).
enum class RecordRead { kRecord, kEnd, kFailed };

// Reads the record at `at` of a journal of `length` bytes: the end of the
// list is a record that runs past the file or does not check; a read or an
// allocation that fails is no end, and stops the rollback.
RecordRead ReadRecord(FileHandle journal, uint32_t length, uint32_t at, uint32_t generation, Image *out) {
  if (at + sizeof out->head > length) return RecordRead::kEnd;
  if (!ReadAt(journal, at, &out->head, sizeof out->head)) return RecordRead::kFailed;
  const JournalRecordHead &h = out->head;
  if (h.generation != generation || h.kind > KIND_FIRST_KEY || h.length > LONGEST_IMAGE) return RecordRead::kEnd;
  const uint32_t total = static_cast<uint32_t>(sizeof h) + h.length + 4u;
  if (at + total > length) return RecordRead::kEnd;
  OwnedBytes owned;
  if (!owned.Allocate(total, Fill::kAsIs)) return RecordRead::kFailed;
  uint8_t *record = owned.get();
  std::memcpy(record, &h, sizeof h);
  if (!ReadAt(journal, at + sizeof h, record + sizeof h, h.length + 4u)) return RecordRead::kFailed;
  if (Get32(record + sizeof h + h.length) != Crc32(record, sizeof h + h.length)) return RecordRead::kEnd;
  std::memmove(record, record + sizeof h, h.length);
  out->bytes = std::move(owned);
  return RecordRead::kRecord;
}

bool Flush(FileHandle file) { return !gJournalSettings.syncWrites || file <= 0 || plat::FlushFile(file); }

// The rollback itself. The data and first-key files go back first, while
// the map file still shows the dead writer's counters, so that a reader
// without the lock that looks meanwhile sees them moved and waits for the
// lock; the map file's image goes back last, with raised counters in it.
Status RollBack(FileHandle journalFile, RollbackFiles &targets, bool *rolledBack) {
  JournalHead head = {};
  if (!ReadAt(journalFile, 0, &head, HEAD_SIZE) || !HeadIsValid(head)) return Status::kOk;
  // Every file the change wrote must be there to be put back, or nothing
  // is touched: half a rollback would mix two states.
  if (targets.file[KIND_MAP] <= 0 || targets.file[KIND_DATA] <= 0 ||
      (head.lengths[KIND_FIRST_KEY] != JOURNAL_NO_FILE && targets.file[KIND_FIRST_KEY] <= 0)) {
    return Status::kJournalReadOnly;
  }
  uint8_t counters[8];
  if (!ReadAt(targets.file[KIND_MAP], COUNTERS_OFFSET, counters, sizeof counters)) return Status::kDiskError;
  if (!CountersStand(head, Get32(counters), Get32(counters + 4))) return Status::kJournalOvertaken;

  Image map;
  bool ok = true;
  uint32_t at = HEAD_SIZE;
  const uint32_t length = LengthOf(journalFile);
  while (ok) {
    Image image;
    const RecordRead read = ReadRecord(journalFile, length, at, head.generation, &image);
    if (read == RecordRead::kFailed) ok = false;
    if (read != RecordRead::kRecord) break;
    at += static_cast<uint32_t>(sizeof image.head) + image.head.length + 4u;
    if (image.head.kind == KIND_MAP && map.bytes.empty() && image.head.offset == 0 &&
        image.head.length >= MAP_HEADER_SIZE) {
      map = std::move(image);
      continue;
    }
    FileHandle target = targets.file[image.head.kind];
    if (target <= 0 || !WriteAt(target, image.head.offset, image.bytes.get(), image.head.length)) ok = false;
  }
  for (FileKind kind : {KIND_DATA, KIND_FIRST_KEY}) {
    FileHandle target = targets.file[kind];
    if (ok && head.lengths[kind] < JOURNAL_NO_FILE - 1 && target > 0) ok = SetLength(target, head.lengths[kind]);
    if (ok) ok = Flush(target);
  }
  // The counters the rollback writes: above any the dead writer published,
  // named in the journal first so that a rollback cut short is taken up
  // again by the next one.
  if (ok && head.targetSet == 0) {
    head.targetChange = head.publishedChange + 1;
    head.targetStructure = head.publishedStructure + 1;
    head.targetSet = 1;
    ok = WriteHead(journalFile, &head) && Flush(journalFile);
  }
  FileHandle mapFile = targets.file[KIND_MAP];
  if (ok && !map.bytes.empty()) {
    Put32(map.bytes.get() + COUNTERS_OFFSET, head.targetChange);
    Put32(map.bytes.get() + STRUCTURE_OFFSET, head.targetStructure);
    ok = WriteAt(mapFile, 0, map.bytes.get(), map.head.length);
  } else if (ok) {
    Put32(counters, head.targetChange);
    Put32(counters + 4, head.targetStructure);
    ok = WriteAt(mapFile, COUNTERS_OFFSET, counters, sizeof counters);
  }
  if (ok && head.lengths[KIND_MAP] < JOURNAL_NO_FILE - 1) ok = SetLength(mapFile, head.lengths[KIND_MAP]);
  if (ok) ok = Flush(mapFile);
  if (!ok) return Status::kDiskError;
  const uint32_t invalid = 0;
  if (!WriteAt(journalFile, offsetof(JournalHead, state), &invalid, sizeof invalid) || !Flush(journalFile)) {
    return Status::kDiskError;
  }
  *rolledBack = true;
  return Status::kOk;
}

// Whether the journal holds a change under way: the cheap look taken before
// any file is opened for a rollback.
bool HoldsChange(JournalState *journal) {
  journal->looked = false;
  if (!OpenJournal(journal, false)) return false;
  JournalHead head = {};
  if (!ReadAt(journal->file, 0, &head, HEAD_SIZE)) return false;
  if (HeadIsValid(head)) return true;
  if (std::memcmp(head.magic, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) == 0) {
    journal->looked = true;
    journal->lookedGeneration = head.generation;
    journal->lookedAt = MapLockTurns();
  }
  return false;
}

// A rollback writes the journal too.
Status RollBackWith(JournalState *journal, RollbackFiles &targets, bool *rolledBack) {
  journal->headerKnown = false;
  if (!OpenJournal(journal, true)) return Status::kJournalReadOnly;
  return RollBack(journal->file, targets, rolledBack);
}

}  // namespace

namespace {

// A rollback through this open's own handles where it has them open for
// writing; any other file (a reader's, one it could not open again)
// is opened for the rollback alone.
Status RollBackBlock(FilesState *files, JournalState *journal, bool *rolledBack) {
  journal->headerKnown = false;
  RollbackFiles targets;
  const char *paths[3] = {files->dataPath, files->mapPath, files->firstKeyPath};
  for (FileKind kind : {KIND_DATA, KIND_MAP, KIND_FIRST_KEY}) {
    FileHandle own = FileOf(files, kind);
    if (files->writable && own > 0) {
      targets.file[kind] = own;
    } else if (!targets.Open(kind, paths[kind], JOURNAL_FLAGS)) {
      journal->stale = true;
      return Status::kJournalReadOnly;
    }
  }
  const Status result = RollBackWith(journal, targets, rolledBack);
  journal->stale = Failed(result);
  // The group copies of this open may hold what was just undone.
  GroupCacheFree(files);
  return result;
}

}  // namespace

Status RecoverJournal(FilesState *files, bool *rolledBack) {
  *rolledBack = false;
  if (!gJournalSettings.enabled) return Status::kOk;
  JournalState *journal = EnsureState(files);
  if (journal == nullptr) return Status::kOutOfMemory;
  if (journal->active || !HoldsChange(journal)) return Status::kOk;
  return RollBackBlock(files, journal, rolledBack);
}

bool JournalStale(const FilesState *files) {
  const JournalState *journal = StateOf(files);
  return journal != nullptr && journal->stale;
}

Status RecoverJournalAtOpen(FilesState *files, uint16_t mapFlags) {
  if (!gJournalSettings.enabled) return Status::kOk;
  JournalState *journal = EnsureState(files);
  if (journal == nullptr) return Status::kOutOfMemory;
  if (FileIsAbsent(journal->path) != 0 || !HoldsChange(journal)) return Status::kOk;
  char paths[3][PATH_BUFFER];
  for (FileKind kind : {KIND_DATA, KIND_MAP, KIND_FIRST_KEY}) DeriveSiblingPath(files->dataPath, kind, paths[kind]);
  // This open's own map handle may deny the writes a rollback needs (a
  // reading open denies writers); it is set aside while the rollback runs.
  const uint16_t flags = files->writable ? static_cast<uint16_t>(files->openFlags) : JOURNAL_FLAGS;
  const bool setAside = !files->writable;
  if (setAside) {
    CloseDataFile(files->mapFile);
    files->mapFile = 0;
  }
  Status result = Status::kJournalReadOnly;
  {
    RollbackFiles targets;
    if (!setAside) targets.file[KIND_MAP] = files->mapFile;
    if ((!setAside || targets.Open(KIND_MAP, paths[KIND_MAP], flags)) &&
        targets.Open(KIND_DATA, paths[KIND_DATA], flags) &&
        targets.Open(KIND_FIRST_KEY, paths[KIND_FIRST_KEY], flags)) {
      bool rolledBack = false;
      result = RollBackWith(journal, targets, &rolledBack);
    }
  }
  if (setAside) {
    files->mapFile = OpenDataFile(paths[KIND_MAP], mapFlags);
    if (files->mapFile == plat::kBadFile) {
      files->mapFile = 0;
      if (Ok(result)) result = Status::kDosError;
    }
  }
  return result;
}

Status RecoverClosedDataset(const char *dataPath) {
  if (!gJournalSettings.enabled) return Status::kOk;
  JournalState journal;
  DeriveSiblingPath(dataPath, KIND_JOURNAL, journal.path);
  Status result = Status::kOk;
  if (FileIsAbsent(journal.path) == 0 && HoldsChange(&journal)) {
    char paths[3][PATH_BUFFER];
    for (FileKind kind : {KIND_DATA, KIND_MAP, KIND_FIRST_KEY}) DeriveSiblingPath(dataPath, kind, paths[kind]);
    RollbackFiles targets;
    result = Status::kJournalReadOnly;
    if (targets.Open(KIND_MAP, paths[KIND_MAP], JOURNAL_FLAGS) &&
        targets.Open(KIND_DATA, paths[KIND_DATA], JOURNAL_FLAGS) &&
        targets.Open(KIND_FIRST_KEY, paths[KIND_FIRST_KEY], JOURNAL_FLAGS)) {
      bool rolledBack = false;
      result = RollBackWith(&journal, targets, &rolledBack);
    }
  }
  return result;
}

}  // namespace kor

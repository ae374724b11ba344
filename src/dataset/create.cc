#include "dataset/lifecycle.h"

#include <cstdio>
#include <cstring>

#include "fields/key_definitions.h"
#include "files/files.h"
#include "files/journal.h"
#include "index/cache.h"
#include "index/first_keys.h"
#include "notes/notes.h"

namespace kor {
namespace {

constexpr uint16_t DEFAULT_GROUP_SIZE = 2048;
// Zero records are written in runs of about this many bytes.
constexpr uint32_t ZERO_RUN_BYTES = 32768;

uint16_t DefaultGroupSize(const char *lockPath) {
  uint16_t cluster = static_cast<uint16_t>(ClusterSize(lockPath) & 0xFFFF);
  if (cluster < DEFAULT_GROUP_SIZE || cluster > MAX_GROUP_SIZE) return DEFAULT_GROUP_SIZE;
  return cluster;
}

void FillNewHeader(MapHeader &h, uint16_t groupSize, uint16_t keyLength, uint16_t initialGroups,
                   uint16_t createOptions) {
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.signature, "KORBS20", 8);
  h.groupSize = groupSize;
  h.groupCount = 1;
  h.groupTableOffset = GROUP_TABLE_OFFSET;
  uint32_t recordSize = keyLength + 3u;
  h.firstKeyRecordSize = static_cast<uint16_t>(recordSize > 255 ? 255 : recordSize);
  h.initialGroups = initialGroups;
  h.createOptions = createOptions;
  h.spareGroups = static_cast<uint16_t>(initialGroups - 1);
  h.notesUsed = 1;
  h.notesCapacity = NOTES_CAPACITY;
}

// Writes count copies of a record of size bytes from a buffer that holds
// perRun of them side by side; false at the first failed write.
bool WriteRecords(FileHandle file, const uint8_t *run, uint32_t perRun, uint32_t size,
                  uint32_t count) {
  while (count > 0) {
    uint32_t n = count < perRun ? count : perRun;
    uint32_t bytes = n * size;
    if (WriteData(file, run, bytes) != static_cast<int32_t>(bytes)) return false;
    count -= n;
  }
  return true;
}

bool WriteGroupTable(FileHandle file, uint16_t initialGroups) {
  uint32_t bytes = 4u * initialGroups;
  OwnedBytes table;
  if (!table.Allocate(bytes, Fill::kZero)) return false;
  Put32(table.get(), 1);
  return WriteData(file, table.get(), bytes) == static_cast<int32_t>(bytes);
}

// Closes what a transient block whose making failed opened; its memory
// goes with the block.
void CloseBlockFiles(DatasetControlBlock *block) {
  if (block->dataFile > 0) CloseDataFile(block->dataFile);
  if (block->firstKeyFile > 0) CloseDataFile(block->firstKeyFile);
  if (block->mapFile > 0) CloseDataFile(block->mapFile);
}

Status WriteNewFiles(DatasetControlBlock *block, const char *dataPath) {
  const MapHeader &h = block->header;
  block->dataFile = CreateDataFile(dataPath, 0);
  if (block->dataFile == plat::kBadFile) {
    block->dataFile = plat::kNoFile;
    return Status::kDosError;
  }
  if ((h.createOptions & 1) == 0) {
    DeriveSiblingPath(dataPath, KIND_FIRST_KEY, block->firstKeyPath);
    if (Status code = RecreateFirstKeyFile(block); Failed(code)) return code;
  }

  Put16(block->groupBuffer.get() + 2, EMPTY_GROUP_USED);
  if (!WriteRecords(block->dataFile, block->groupBuffer.get(), 1, h.groupSize, h.initialGroups)) {
    return Status::kDiskFull;
  }

  DeriveSiblingPath(dataPath, KIND_MAP, block->mapPath);
  FileHandle map = CreateDataFile(block->mapPath, 0);
  if (map == plat::kBadFile) return Status::kDosError;
  bool written = WriteData(map, &block->header, MAP_HEADER_SIZE) ==
                     static_cast<int32_t>(MAP_HEADER_SIZE) &&
                 WriteGroupTable(map, h.initialGroups);
  CloseDataFile(map);
  if (!written) return Status::kDiskFull;

  CloseDataFile(block->dataFile);
  block->dataFile = plat::kNoFile;
  block->groupBuffer.Reset();
  return Status::kOk;
}

Status CreateFilesUnmapped(const char *name, uint16_t groupSize, uint16_t keyLength,
                            uint16_t initialGroups, uint16_t createOptions) {
  char dataPath[PATH_BUFFER];
  char lockPath[PATH_BUFFER];
  if (!DeriveDataPath(name, dataPath)) return Status::kDosError;
  DeriveSiblingPath(dataPath, KIND_LOCK, lockPath);
  if (FileIsAbsent(dataPath) == 0) return Status::kAlreadyExists;
  // A journal left by an earlier dataset of the name belongs to files that
  // are gone: the new files must never be rolled back by it.
  char journalPath[PATH_BUFFER];
  DeriveSiblingPath(dataPath, KIND_JOURNAL, journalPath);
  if (FileIsAbsent(journalPath) == 0 && DeleteDataFile(journalPath) < 0) return Status::kAccessDenied;

  const bool madeLock = MakeLockFileIfAbsent(lockPath) == LockFileMade::kMade;
  FileHandle probe = OpenDataFile(lockPath, FILE_ACCESS_READ | FILE_SHARE_DENY_NONE);
  if (probe != plat::kBadFile) CloseDataFile(probe);

  uint16_t g = groupSize != 0 ? groupSize : DefaultGroupSize(lockPath);
  // In 64 bits the need cannot wrap round to a small figure for large
  // groups and counts.
  uint64_t need = 6ull * g + (static_cast<uint64_t>(keyLength) + g) * initialGroups +
                  4ull * initialGroups;
  if (AvailableSpace(lockPath) < need) {
    // Only a lock file made here goes again; one that was there stays.
    if (madeLock) DeleteDataFile(lockPath);
    return Status::kDiskFull;
  }

  auto block = Owned<DatasetControlBlock>::Make();
  if (!block) return Status::kOutOfMemory;
  block->self = block.get();
  block->openFlags = FILE_ACCESS_READWRITE;
  std::memcpy(block->dataPath, dataPath, sizeof dataPath);
  if (!block->groupBuffer.Allocate(g, Fill::kZero)) return Status::kOutOfMemory;
  FillNewHeader(block->header, g, keyLength, initialGroups, createOptions);

  // The files this create makes, so that a failure removes them all again
  // and leaves no stray file (one that was there before is left alone).
  char firstKeyPath[PATH_BUFFER];
  char mapPath[PATH_BUFFER];
  DeriveSiblingPath(dataPath, KIND_FIRST_KEY, firstKeyPath);
  DeriveSiblingPath(dataPath, KIND_MAP, mapPath);
  const bool firstKeyWasThere = FileIsAbsent(firstKeyPath) == 0;
  const bool mapWasThere = FileIsAbsent(mapPath) == 0;
  const Status result = WriteNewFiles(block.get(), dataPath);
  if (Failed(result)) {
    CloseBlockFiles(block.get());
    DeleteDataFile(dataPath);
    if (!firstKeyWasThere && (createOptions & 1) == 0) DeleteDataFile(firstKeyPath);
    if (!mapWasThere) DeleteDataFile(mapPath);
    if (madeLock) DeleteDataFile(lockPath);
    return result;
  }
  // A full close re-opens the new files and loads their tables once, which
  // proves that the set can be read before it is handed on.
  return CloseDataset(block.release());
}

}  // namespace

Status CreateDatasetFiles(const char *name, uint16_t groupSize, uint16_t keyLength,
                          uint16_t initialGroups, uint16_t createOptions) {
  if (name == nullptr) return Status::kDosError;
  const Status result = CreateFilesUnmapped(name, groupSize, keyLength, initialGroups, createOptions);
  return MapFileHandleError(result);
}

Status RecreateFirstKeyFile(DatasetControlBlock *block) {
  DropFirstKeyImage(block);
  bool reopen = false;
  if (block->firstKeyFile > 0) {
    CloseDataFile(block->firstKeyFile);
    block->firstKeyFile = plat::kNoFile;
    reopen = true;
  }
  if (!block->cacheArray.empty()) CacheFree(block);

  if (FileIsAbsent(block->firstKeyPath) == 0) DeleteDataFile(block->firstKeyPath);
  FileHandle file = CreateDataFile(block->firstKeyPath, 0);
  if (file == plat::kBadFile) {
    block->firstKeyFile = plat::kNoFile;
    return Status::kDosError;
  }

  Status result = Status::kOk;
  uint32_t size = block->header.firstKeyRecordSize;
  uint32_t count = block->header.initialGroups;
  // A record size of 0 writes nothing: a write of 0 bytes would cut the file.
  if (size > 0 && count > 0) {
    uint32_t perRun = ZERO_RUN_BYTES / size;
    if (perRun == 0) perRun = 1;
    if (perRun > count) perRun = count;
    OwnedBytes run;
    if (!run.Allocate(perRun * size, Fill::kZero)) {
      result = Status::kOutOfMemory;
    } else if (!WriteRecords(file, run.get(), perRun, size, count)) {
      result = Status::kDiskError;
    }
  }
  CloseDataFile(file);
  block->firstKeyFile = plat::kNoFile;

  if (reopen) {
    FileHandle again = OpenDataFile(block->firstKeyPath, static_cast<uint16_t>(block->openFlags));
    block->firstKeyFile = again == plat::kBadFile ? plat::kNoFile : again;
  }
  return result;
}

Status StoreKeyDefinitions(DatasetControlBlock *block, const char *text) {
  uint8_t existing[1024] = {};
  uint32_t existingLength = 0;
  if (block->header.recordCount != 0 ||
      (Ok(ReadNoteEntry(block, KEY_DEFINITION_NOTE, sizeof KEY_DEFINITION_NOTE, existing,
                        &existingLength)) &&
       existing[0] != 0)) {
    return Status::kAlreadyExists;
  }
  size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length == 0 || length > MAX_DEFINITION_LENGTH) return Status::kBadFormat;

  uint32_t old = block->header.firstKeyRecordSize;
  uint16_t maxEntry = 0;
  if (Status code = CheckKeyDefinitions(text, length, block->header.firstKeyRecordSize, &maxEntry);
      Failed(code)) {
    return code;
  }

  block->header.firstKeyRecordSize = maxEntry;
  block->headerDirty = 1;
  if ((block->header.createOptions & 1) == 0) {
    if (Status code = RecreateFirstKeyFile(block); Failed(code)) return code;
  }

  char note[NAME_BUFFER];
  int prefix = std::snprintf(note, sizeof note, "%u,", static_cast<unsigned>(old));
  std::memcpy(note + prefix, text, length + 1);
  const Status code = WriteNoteEntry(block, KEY_DEFINITION_NOTE, sizeof KEY_DEFINITION_NOTE,
                                     reinterpret_cast<const uint8_t *>(note),
                                     static_cast<uint32_t>(prefix + length));
  if (Failed(code)) return code;
  return ParseKeyDefinitions(block, note);
}

}  // namespace kor

using namespace kor;

Status kor::RunCreate(const char *name, const CreateRequest &request) {
  if (Status made = CreateDatasetFiles(name, request.groupSize, request.keyLength,
                                       request.initialGroups, request.createOptions);
      Failed(made)) {
    return made;
  }
  DatasetControlBlock *block = nullptr;
  if (Status opened = OpenDatasetFiles(name, MODE_EXCLUSIVE, request.keyLength, &block); Failed(opened)) {
    return opened;
  }
  Status result = JournalSwitchOff(block);
  if (Ok(result)) {
    result = request.definitions == nullptr ? Status::kBadFormat
                                            : StoreKeyDefinitions(block, request.definitions);
  }
  // The close writes the header with the definitions; a dataset whose
  // header did not reach its map file has no definitions and is removed
  // like one whose definitions were refused.
  result = FirstFailure(result, CloseDataset(block));
  if (Failed(result)) (void)KillDatasetFiles(name);
  return result;
}

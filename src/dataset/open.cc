#include "dataset/lifecycle.h"

#include <cstring>

#include "fields/key_definitions.h"
#include "files/counters.h"
#include "files/files.h"
#include "files/group_cache.h"
#include "files/journal.h"
#include "files/map_lock.h"
#include "format/key_text.h"
#include "index/cache.h"
#include "index/first_keys.h"
#include "index/group.h"
#include "index/sync.h"
#include "notes/notes.h"

namespace kor {
namespace {

constexpr int MAP_LOCK_ATTEMPTS = 5;
constexpr uint32_t FIRST_SLOT_PROBE = 300;
// The smallest first-key record creation makes: a key of 1 byte, its
// segment word and its zero byte.
constexpr uint16_t MIN_FIRST_KEY_RECORD = 4;

struct ModeFlags {
  uint16_t files;     // data, first-key and map files
  uint16_t lockFile;
  uint16_t writable;
  uint16_t sharedMode;
};

constexpr ModeFlags MODE_FLAGS[4] = {
    {FILE_SHARE_DENY_WRITE | FILE_ACCESS_READ, FILE_SHARE_DENY_WRITE | FILE_ACCESS_READ, 0, 0},
    {FILE_SHARE_EXCLUSIVE | FILE_ACCESS_READWRITE, FILE_SHARE_EXCLUSIVE | FILE_ACCESS_READ, 1, 0},
    {FILE_SHARE_DENY_NONE | FILE_ACCESS_READ, FILE_SHARE_DENY_NONE | FILE_ACCESS_READ, 0, 1},
    {FILE_SHARE_DENY_NONE | FILE_ACCESS_READWRITE, FILE_SHARE_DENY_NONE | FILE_ACCESS_READ, 1,
     1},
};

void DropFile(FileHandle *file) {
  if (*file > 0) CloseDataFile(*file);
  *file = plat::kNoFile;
}

// Whether a file is positioned at its end before it is closed: those this
// open may have written are.
enum class AtClose { kJustClose, kSeekToEnd };

// Closes a file, positioning it at its end first when asked.
Status CloseAtEnd(FileHandle *file, AtClose how) {
  Status result = Status::kOk;
  if (*file > 0 && how == AtClose::kSeekToEnd && SeekData(*file, 0, 2) < 0) result = Status::kDiskError;
  DropFile(file);
  return result;
}

bool SignatureAccepted(const MapHeader &header) {
  const char *sig = header.signature;
  // Both texts end by the eighth byte, so the comparison never reads past
  // the signature field.
  return CompareText(false, sig, UNBOUNDED, "KORBS20", UNBOUNDED) == 0 ||
         CompareText(false, sig, UNBOUNDED, "KORBASE", UNBOUNDED) == 0;
}

// Geometry that the group layer sizes its buffers and reads by; a header
// outside it is damaged and is refused before anything is allocated from it.
// The group table must have an entry, since group 1 is read through it.
bool GeometryAccepted(const MapHeader &header) {
  return header.groupSize >= MIN_GROUP_SIZE && header.groupSize <= MAX_GROUP_SIZE &&
         header.groupCount + header.spareGroups >= 1 &&
         header.firstKeyRecordSize >= MIN_FIRST_KEY_RECORD &&
         header.firstKeyRecordSize <= MAX_FIRST_KEY_RECORD;
}

// Whether the first-key file describes the first data slot; a match lets
// open preload group 1.
Status CheckFirstKeyFile(DatasetControlBlock *block) {
  uint8_t slot[FIRST_SLOT_PROBE + 1] = {};
  if (SeekData(block->dataFile, 0, 0) < 0) return Status::kFirstKeySeekData;
  if (ReadData(block->dataFile, slot, FIRST_SLOT_PROBE) != static_cast<int32_t>(FIRST_SLOT_PROBE)) {
    return Status::kFirstKeyReadData;
  }
  uint16_t used = Get16(slot + 2);
  if (used < EMPTY_GROUP_USED || used > block->header.groupSize) return Status::kFirstKeyBadSlot;

  uint16_t size = block->header.firstKeyRecordSize;
  uint8_t record[MAX_FIRST_KEY_RECORD + 1] = {};
  // The record holds the key cut to what fits it, so the slot's key is
  // compared as far as that.
  uint8_t slotKey[256] = {};
  uint32_t keyBytes = slot[8];
  if (size >= 3 && keyBytes > size - 3u) keyBytes = size - 3u;
  std::memcpy(slotKey, slot + 9, keyBytes);
  // A seek or read that fails (rather than finding the file short) says
  // nothing about the file: this open fails, as it would without the file,
  // rather than going on without a file whose records its writes would
  // then leave stale for the next open to trust.
  if (SeekData(block->firstKeyFile, 0, 0) < 0) return Status::kFirstKeySeek;
  const int32_t got = ReadData(block->firstKeyFile, record, size);
  if (got < 0 || got > size) return Status::kFirstKeyRead;
  if (got != size || Get16(record) != Get16(slot + 6) ||
      CompareText(true, slotKey, UNBOUNDED, record + 2, UNBOUNDED) != 0) {
    // The record cannot be read (an empty or cut file) or no longer
    // describes its slot: the file was left behind by a writer that could
    // not keep it up (it failed to open or to write it), or it was damaged.
    // Its other records cannot be trusted either, and a search guided by
    // them would miss keys; the first-key file only speeds searches up, so
    // this open works without it.
    CloseDataFile(block->firstKeyFile);
    block->firstKeyFile = plat::kNoFile;
    block->firstKeyPath[0] = 0;
    return Status::kOk;
  }
  // The open fails when group 1 cannot be read.
  return LoadFirstGroup(block);
}

// Frees the tables a block owns; its files are closed by the caller.
void ReleaseTables(DatasetControlBlock *block) {
  JournalRelease(block);
  ReleaseCounterView(block);
  DropFirstKeyImage(block);
  GroupCacheFree(block);
  block->groupBuffer.Reset();
  block->cursor.DropGroup();
  block->groupTable.Reset();
  if (!block->cacheArray.empty()) CacheFree(block);
  block->cacheCount = 0;
  block->keyTable.Reset();
  block->keyCount = 0;
  for (HeldKey &held : block->heldKeys) held = {};
  block->heldKeyCount = 0;
}

// What the first steps of an open settle before any file is held.
struct OpenPlan {
  char dataPath[PATH_BUFFER];
  char mapPath[PATH_BUFFER];
  char lockPath[PATH_BUFFER];
  uint16_t mode;
  const ModeFlags *flags;
  bool openRequest;
  uint16_t probe;
  // A read-only open on a volume where the lock file cannot be made: it
  // does without one.
  bool withoutLockFile;
};

// Names the files, checks the mode and probes the lock file (making it
// when it is missing).
Status PlanOpen(const char *name, uint16_t mode, OpenPlan *plan) {
  plan->openRequest = (mode & OPEN_REQUEST) != 0;
  plan->mode = static_cast<uint16_t>(mode & ~OPEN_REQUEST);
  if (!DeriveExistingDataPath(name, plan->dataPath)) return Status::kDosError;
  DeriveSiblingPath(plan->dataPath, KIND_MAP, plan->mapPath);
  DeriveSiblingPath(plan->dataPath, KIND_LOCK, plan->lockPath);
  if (FileIsAbsent(plan->dataPath) != 0) return Status::kDosError;
  if (plan->mode > MODE_SHARED_UPDATE) return Status::kBadParameterValue;
  plan->flags = &MODE_FLAGS[plan->mode];

  if (FileIsAbsent(plan->lockPath) != 0) {
    // Every open of a dataset holds its map file open. A lock file missing
    // while another open holds the map file was deleted under it: a new one
    // made now would be locked apart from the one that open locks, and the
    // two would no longer exclude each other. Such an open is refused until
    // the others have closed the dataset.
    FileHandle alone = OpenDataFile(plan->mapPath, FILE_ACCESS_READ | FILE_SHARE_EXCLUSIVE);
    if (alone == plat::kBadFile) {
      if (plat::GetLastError() >= plat::kErrSharingViolation) return Status::kAccessDenied;
    } else {
      CloseDataFile(alone);
    }
  }
  // A read-only open (mode 0) takes no byte lock at all once the probe has
  // said that locks do not work (below): no writer can have the files open
  // beside it, as its own sharing denies them. So on a local read-only
  // volume, or one that refuses byte locks, it opens without the map lock,
  // and without a lock file when none can be made there.
  const bool readOnly = plan->mode == MODE_READ;
  plan->withoutLockFile = false;
  if (MakeLockFileIfAbsent(plan->lockPath) == LockFileMade::kFailed) {
    if (!readOnly) return Status::kAccessDenied;
    plan->withoutLockFile = true;
    plan->probe = 3;
    plan->openRequest = false;
    return Status::kOk;
  }
  plan->probe = ProbeLockFile(plan->lockPath);
  uint16_t support = plan->probe & 0x7FFF;
  if (support == 0 && readOnly && plat::DriveType(plan->lockPath) != plat::kDriveRemote) {
    // 0 also means that the lock file could not be opened at all, which
    // the read-only open still needs. On a network volume the sharing of
    // the files may not reach the other machines' writers, so there the
    // refusal stands.
    FileHandle file = OpenDataFile(plan->lockPath, FILE_ACCESS_READ | FILE_SHARE_DENY_NONE);
    if (file != plat::kBadFile) {
      CloseDataFile(file);
      plan->probe = static_cast<uint16_t>((plan->probe & 0x8000) | 3);
      support = 3;
    }
  }
  if (support == 0) return Status::kAccessDenied;
  if (support == 3) {
    // No byte locks on this volume: only the unshared modes, which need
    // none, can open, and they do without the map lock.
    if (plan->flags->sharedMode) return Status::kAccessDenied;
    plan->openRequest = false;
  }
  return Status::kOk;
}

Owned<DatasetControlBlock> NewBlock(const OpenPlan &plan, FileHandle lockFile, FileHandle mapFile,
                                    uint16_t cacheKilobytes) {
  auto block = Owned<DatasetControlBlock>::Make();
  if (!block) return block;
  block->self = block.get();
  block->openFlags = static_cast<int16_t>(plan.flags->files);
  block->lockSupport = static_cast<int16_t>(plan.probe & 0x7FFF);
  block->shortLockOffsets = (plan.probe & 0x8000) ? 1 : 0;
  block->lockFile = lockFile;
  block->mapFile = mapFile;
  std::memcpy(block->dataPath, plan.dataPath, sizeof plan.dataPath);
  block->cacheKilobytes = cacheKilobytes;
  block->cacheCapacity = cacheKilobytes;
  block->groupCacheKilobytes = gGroupCacheKilobytes;
  block->cursor.Pend();
  block->writable = plan.flags->writable;
  block->sharedMode = plan.flags->sharedMode;
  return block;
}

// Reads and checks the header, makes the dataset ready and checks its
// first-key file. *ready tells whether the files were made ready, after
// which a failure needs the full close.
Status ExamineHeader(DatasetControlBlock *block, const OpenPlan &plan, bool *ready) {
  *ready = false;
  if (!ReadAt(block->mapFile, 0, &block->header, MAP_HEADER_SIZE)) return Status::kDiskError;
  // An older header whose notes ran into the counters keeps its notes
  // within 1012 bytes when it can; only the exclusive writer converts it.
  if (plan.mode == MODE_EXCLUSIVE && block->header.notesCapacity > NOTES_CAPACITY &&
      block->header.notesUsed < NOTES_CAPACITY) {
    block->header.notesCapacity = NOTES_CAPACITY;
    block->header.userRecordCount = 0;
    block->headerDirty = 1;
  }
  DeriveSiblingPath(plan.dataPath, KIND_FIRST_KEY, block->firstKeyPath);
  std::memcpy(block->mapPath, plan.mapPath, sizeof plan.mapPath);
  // The geometry is checked before the files are made ready, since making
  // them ready sizes the group buffer and the table from it.
  if (!SignatureAccepted(block->header) || !GeometryAccepted(block->header)) return Status::kBadFile;
  *ready = true;
  if (Status made = EnsureDatasetReady(block); Failed(made)) return made;
  if (block->firstKeyFile <= 0) {
    // A writer that went on without a first-key file that is there would
    // leave it stale for every later open, whose searches it guides; so a
    // writer does not open when the file exists but cannot be opened.
    char path[PATH_BUFFER];
    DeriveSiblingPath(plan.dataPath, KIND_FIRST_KEY, path);
    if (block->writable && FileIsAbsent(path) == 0) return Status::kDosError;
    return Status::kOk;
  }
  return CheckFirstKeyFile(block);
}

Status OpenFiles(const char *name, uint16_t mode, uint16_t cacheKilobytes,
                 DatasetControlBlock **out) {
  OpenPlan plan;
  if (Status code = PlanOpen(name, mode, &plan); Failed(code)) return code;

  FileHandle lockFile = plat::kNoFile;
  if (!plan.withoutLockFile) {
    lockFile = OpenDataFile(plan.lockPath, plan.flags->lockFile);
    if (lockFile == plat::kBadFile) return Status::kAccessDenied;
  }
  FileHandle mapFile = OpenDataFile(plan.mapPath, plan.flags->files);
  if (mapFile == plat::kBadFile) {
    DropFile(&lockFile);
    return MapFileHandleError(Status::kDosError);
  }
  Owned<DatasetControlBlock> owned = NewBlock(plan, lockFile, mapFile, cacheKilobytes);
  DatasetControlBlock *block = owned.get();
  if (block == nullptr) {
    CloseDataFile(mapFile);
    DropFile(&lockFile);
    return MapFileHandleError(Status::kOutOfMemory);
  }

  // The header is read and examined under the map lock, so that no
  // writer is half-way through it.
  bool wantLock = plan.openRequest || plan.flags->sharedMode;
  MapLockHold lock(block);
  for (int attempt = 0; wantLock && attempt < MAP_LOCK_ATTEMPTS; ++attempt) {
    if (Ok(lock.Take())) break;
  }
  bool ready = false;
  Status result = Status::kBusy;
  // A change whose writer died is undone before the header is read.
  if (lock.held() || !wantLock) result = RecoverJournalAtOpen(block, plan.flags->files);
  if (Ok(result)) result = ExamineHeader(block, plan, &ready);
  // Given back before the files are let go on a failure.
  result = FirstFailure(result, lock.Release());
  if (Failed(result)) {
    if (ready) {
      (void)CloseDatasetFiles(block);
    } else {
      DropFile(&block->lockFile);
      DropFile(&block->mapFile);
    }
    ReleaseTables(block);
    return MapFileHandleError(result);
  }
  *out = owned.release();
  return Status::kOk;
}

}  // namespace

Status OpenDatasetFiles(const char *name, uint16_t mode, uint16_t cacheKilobytes,
                        DatasetControlBlock **out) {
  if (name == nullptr || out == nullptr) return Status::kDosError;
  return OpenFiles(name, mode, cacheKilobytes, out);
}

Status CloseDatasetFiles(DatasetControlBlock *block) {
  if (block == nullptr || block->self != block) return Status::kBadDatasetNumber;
  Status result = Status::kOk;
  const AtClose written = block->writable != 0 ? AtClose::kSeekToEnd : AtClose::kJustClose;
  if (Status ready = EnsureDatasetReady(block); Failed(ready)) {
    // The files could not all be made ready (one has gone away); close
    // and release what is left so that nothing, the lock file above all,
    // stays held by a block that is being given up.
    result = ready;
    DropFile(&block->dataFile);
    DropFile(&block->firstKeyFile);
    DropFile(&block->mapFile);
  } else {
    // Each step runs whatever the one before gave; the last failure is
    // the one reported.
    if (block->groupDirty) {
      if (Status code = WriteGroup(block, CacheShift::kNone); Failed(code)) result = code;
    }
    // The table goes with the header: a header left dirty by a failed
    // write-back may count groups that only the table in memory holds.
    if (block->headerDirty) {
      if (Failed(WriteHeaderOrBoth(block))) {
        result = Status::kDiskError;
      } else {
        block->headerDirty = 0;
      }
    }
    // After the close's last write, before any file is let go (SyncWrites
    // flushes them first). As at a flush, the journal is finished only
    // when every write went through; otherwise the files are put back as
    // the last flush left them (by the next open, if not now), rather than
    // kept with a header that counts what a failed write never stored.
    if (Ok(result)) {
      result = JournalCommit(block);
    } else {
      (void)UndoFailedChange(block);
    }
    result = FirstFailure(CloseAtEnd(&block->dataFile, written), result);
    result = FirstFailure(CloseAtEnd(&block->mapFile, AtClose::kSeekToEnd), result);
    result = FirstFailure(CloseAtEnd(&block->firstKeyFile, written), result);
  }
  DropFile(&block->lockFile);
  ReleaseTables(block);
  return result;
}

Status CloseDataset(DatasetControlBlock *block) {
  if (block == nullptr) return Status::kBadDatasetNumber;
  const Status result = CloseDatasetFiles(block);
  if (result == Status::kBadDatasetNumber && block->self != block) return result;
  FreeDatasetBlock(block);
  return result;
}

Status KillDatasetFiles(const char *name) {
  char dataPath[PATH_BUFFER];
  char lockPath[PATH_BUFFER];
  if (name == nullptr || !DeriveExistingDataPath(name, dataPath)) return Status::kDosError;
  DeriveSiblingPath(dataPath, KIND_LOCK, lockPath);

  const bool madeLock = MakeLockFileIfAbsent(lockPath) == LockFileMade::kMade;
  if ((ProbeLockFile(lockPath) & 0x7FFF) == 0) {
    if (madeLock) DeleteDataFile(lockPath);
    return MapFileHandleError(Status::kAccessDenied);
  }
  // Every open of the dataset holds its lock file open, so an exclusive
  // open proves that nobody has it, and keeps anyone from opening it while
  // its files are deleted.
  FileHandle lockFile = OpenDataFile(lockPath, FILE_SHARE_EXCLUSIVE | FILE_ACCESS_READ);
  if (lockFile == plat::kBadFile) return MapFileHandleError(Status::kAccessDenied);

  // A file that is not there is not an error: a dataset made without a
  // first-key file, or a name with no files at all, has nothing to delete.
  Status result = Status::kOk;
  const FileKind kinds[] = {KIND_DATA, KIND_FIRST_KEY, KIND_MAP, KIND_JOURNAL};
  for (FileKind kind : kinds) {
    char path[PATH_BUFFER];
    DeriveSiblingPath(dataPath, kind, path);
    if (FileIsAbsent(path) != 0) continue;
    if (DeleteDataFile(path) < 0) result = Status::kDosError;
  }
  CloseDataFile(lockFile);
  DeleteDataFile(lockPath);
  return MapFileHandleError(result);
}

}  // namespace kor

using namespace kor;

Status kor::RunOpen(const char *name, uint16_t mode, uint16_t cacheKilobytes,
                    DatasetControlBlock **opened) {
  DatasetControlBlock *block = nullptr;
  Status result = OpenDatasetFiles(name, static_cast<uint16_t>(mode | OPEN_REQUEST), cacheKilobytes,
                                   &block);
  if (Failed(result)) return result;

  result = EnsureDatasetReady(block);
  if (Ok(result)) {
    uint8_t note[1024] = {};
    uint32_t length = 0;
    if (Failed(ReadNoteEntry(block, KEY_DEFINITION_NOTE, sizeof KEY_DEFINITION_NOTE, note, &length))) {
      result = Status::kBadFile;
    } else {
      result = ParseKeyDefinitions(block, reinterpret_cast<char *>(note));
    }
  }
  if (Failed(result)) {
    (void)CloseDataset(block);
    return result;
  }
  *opened = block;
  return Status::kOk;
}

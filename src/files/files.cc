#include "files/files.h"

#include <cstring>

#include "files/map_lock.h"

namespace kor {

void (*gRetryObserver)(int attempt) = nullptr;

namespace {

// One four-byte extension per kind letter, plus a zero byte. Per thread:
// each create, open or kill derives its paths from its own name, whatever
// names other threads are deriving at the same moment.
thread_local char gExtensions[6][5] = {".krd", ".krm", ".krf", ".krl", ".krs", ".krj"};

// The prefix the rule falls back to; its letters also fill the prefix
// positions that a short extension leaves open.
constexpr char DEFAULT_PREFIX[] = ".kr";

// Errors of the sharing and network class are worth another attempt: the
// conflict usually lasts only for another process's open or delete.
inline bool Retryable(uint32_t error) { return error >= plat::kErrSharingViolation; }

inline void BeforeRetry(int retry) {
  if (gRetryObserver != nullptr) gRetryObserver(retry + 2);
}

// The length of text, looking at no more than limit bytes.
size_t BoundedLength(const char *text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != 0) ++length;
  return length;
}

// Runs call until it succeeds, fails with an error below 32, or has been
// made 1 + FILE_RETRIES times. Returns the last result.
template <typename Call, typename Failed>
auto WithRetries(Call call, Failed failed) {
  auto result = call();
  for (int retry = 0; retry < FILE_RETRIES && failed(result); ++retry) {
    if (!Retryable(plat::GetLastError())) break;
    BeforeRetry(retry);
    result = call();
  }
  return result;
}

// A handle of value 1 is traded for a second open of the same file when
// that works, so that no dataset file is known by that value.
FileHandle AvoidHandleOne(FileHandle handle, const char *path, uint16_t openFlags) {
  if (handle != 1) return handle;
  FileHandle second = plat::OpenFile(path, openFlags);
  if (second == plat::kBadFile) return handle;
  plat::CloseFile(handle);
  return second;
}

// Reads or writes at the current position, seeking back to it before each
// further attempt so that a partial transfer is never continued blindly.
template <typename Transfer>
int32_t TransferWithRetries(FileHandle file, Transfer transfer) {
  int64_t position = plat::SeekFile(file, 0, 1);
  if (position < 0) return 65535;
  int32_t done = transfer();
  for (int retry = 0; retry < FILE_RETRIES && done < 0; ++retry) {
    if (!Retryable(plat::GetLastError())) break;
    if (plat::SeekFile(file, position, 0) != position) return -1;
    BeforeRetry(retry);
    done = transfer();
  }
  return done < 0 ? -1 : done;
}

}  // namespace

const char *StoredExtension(FileKind kind) { return gExtensions[kind]; }

namespace {

// The last dot of the name: with NameRule::kLastPart only one in the last
// part of the path (after its last folder or drive separator), so that a
// dot in a folder's name never changes the names of the files; with
// NameRule::kWholeName anywhere in the name, as older versions looked.
const char *LastDot(const char *name, NameRule rule) {
  const char *dot = nullptr;
  for (const char *p = name; *p != 0; ++p) {
    if (*p == '.') dot = p;
    if (rule == NameRule::kLastPart && plat::IsPathSeparator(*p)) dot = nullptr;
  }
  return dot;
}

}  // namespace

int ApplyExtensionRule(const char *name, NameRule rule) {
  const char *dot = LastDot(name, rule);
  size_t extensionLength = dot == nullptr ? 0 : std::strlen(dot);
  if (dot == nullptr || extensionLength > 4) {
    for (auto &extension : gExtensions) std::memcpy(extension, DEFAULT_PREFIX, 3);
    return -1;
  }
  // The name gives the first (length - 1) bytes of the prefix, the dot
  // included. A one- or two-character extension ("X.", "X.A", "X.AB") gives
  // fewer than the three prefix bytes; the rest come from ".kr" at the same
  // positions, so such a name always gives the same files, whatever names
  // the process used before ("X.A" names X.krd, "X.AB" names X.Ard).
  char prefix[3];
  std::memcpy(prefix, DEFAULT_PREFIX, 3);
  std::memcpy(prefix, dot, extensionLength - 1);
  for (auto &extension : gExtensions) std::memcpy(extension, prefix, 3);
  return static_cast<int>(dot - name);
}

bool DeriveDataPath(const char *name, char *out, NameRule rule) {
  if (name == nullptr) {
    std::memset(out, 0, PATH_BUFFER);
    return false;
  }
  // Room for the longest name and an extension appended after it.
  char work[NAME_BUFFER + 4 + 1] = {};
  size_t length = BoundedLength(name, NAME_BUFFER - 1);
  std::memcpy(work, name, length);
  int position = ApplyExtensionRule(work, rule);
  size_t at = position < 0 ? length : static_cast<size_t>(position);
  std::memcpy(work + at, StoredExtension(KIND_DATA), 4);
  work[at + 4] = 0;
  return FullPathName(out, work, PATH_BUFFER);
}

bool DeriveExistingDataPath(const char *name, char *out) {
  if (!DeriveDataPath(name, out, NameRule::kLastPart)) return false;
  // A set made by the older rule, whose name has a dot in a folder part
  // (D:\DIR.X\Y named D:\DIR.X\d), is still found under the name it was
  // made with when no set of the present rule is there.
  if (FileIsAbsent(out) == 0) return true;
  char older[PATH_BUFFER];
  // The older rule's name must also have kept its extension through the
  // forming of the full path (a name such as a/../b did not), since the
  // other files' names are made from it.
  if (DeriveDataPath(name, older, NameRule::kWholeName) && std::strcmp(older, out) != 0 &&
      std::strlen(older) >= 4 && std::memcmp(older + std::strlen(older) - 4, StoredExtension(KIND_DATA), 4) == 0 &&
      FileIsAbsent(older) == 0) {
    std::memcpy(out, older, PATH_BUFFER);
    return true;
  }
  // The stored extensions follow the present rule again.
  return DeriveDataPath(name, out, NameRule::kLastPart);
}

void DeriveSiblingPath(const char *dataPath, FileKind kind, char *out) {
  std::memset(out, 0, PATH_BUFFER);
  size_t length = BoundedLength(dataPath, PATH_BUFFER - 1);
  std::memcpy(out, dataPath, length);
  // The data path already ends in its set's prefix and the data file's
  // kind letter: only the letter changes, so a sibling comes from the data
  // path alone, not from whichever name was applied last.
  if (length >= 4) out[length - 1] = StoredExtension(kind)[3];
}

bool FullPathName(char *out, const char *name, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  std::memset(out, 0, capacity);
  if (name == nullptr) return false;
  // Formed in a larger buffer first, so that a path too long for the
  // caller's buffer is refused rather than cut short.
  char full[4096];
  if (!plat::FullPathName(name, full, sizeof full)) return false;
  size_t length = BoundedLength(full, sizeof full);
  if (length == 0 || length > capacity - 1) return false;
  std::memcpy(out, full, length);
  return true;
}

uint32_t FileIsAbsent(const char *path) {
  FileHandle file = OpenDataFile(path, FILE_ACCESS_READ | FILE_SHARE_DENY_NONE);
  if (file != plat::kBadFile) {
    CloseDataFile(file);
    return 0;
  }
  uint32_t error = plat::GetLastError() & 0xFFFF;
  switch (error) {
    case 5: case 32: case 33: case 36: case 65: case 71: case 80:
      return 0;  // the file is there, only not openable now
    default:
      return error;
  }
}

uint16_t ProbeLockFile(const char *path) {
  FileHandle file = OpenDataFile(path, FILE_ACCESS_READ | FILE_SHARE_DENY_NONE);
  if (file == plat::kBadFile) return 0x8000;
  // Can the file be locked at offsets of 2^31 and above? Either probe byte
  // will do: another process may be probing the other one right now.
  bool highOffsetsFail = true;
  constexpr uint32_t PROBE_OFFSETS[] = {0x80000001u, 0x80000002u};
  for (uint32_t offset : PROBE_OFFSETS) {
    if (LockRange(file, offset, 1, LockAction::kLock) == 0) {
      LockRange(file, offset, 1, LockAction::kUnlock);
      highOffsetsFail = false;
      break;
    }
  }
  uint16_t value;
  uint16_t error = LockRange(file, 0, 1, LockAction::kLock);
  if (error == 0) {
    LockRange(file, 0, 1, LockAction::kUnlock);
    value = 1;
  } else if (error == plat::kErrInvalidFunction) {
    // No byte locks here: harmless on media that one machine alone uses
    // (remote, CD-ROM, RAM disk types carry bit 2), refused elsewhere.
    value = (plat::DriveType(path) & 4) != 0 ? 0 : 3;
  } else {
    value = 2;  // byte 0 is held by another holder
  }
  CloseDataFile(file);
  return highOffsetsFail ? static_cast<uint16_t>(value | 0x8000) : value;
}

uint32_t ClusterSize(const char *path) {
  uint32_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (!plat::DiskFreeSpace(path, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
    return 0;
  }
  return sectorsPerCluster * bytesPerSector;
}

uint32_t AvailableSpace(const char *) { return 2147483647u; }

FileHandle OpenDataFile(const char *path, uint16_t openFlags) {
  FileHandle file = WithRetries([&] { return plat::OpenFile(path, openFlags); },
                                [](FileHandle f) { return f == plat::kBadFile; });
  if (file == plat::kBadFile) return file;
  return AvoidHandleOne(file, path, openFlags);
}

int32_t CloseDataFile(FileHandle file) {
  bool closed = WithRetries([&] { return plat::CloseFile(file); }, [](bool ok) { return !ok; });
  return closed ? 0 : -1;
}

FileHandle CreateDataFile(const char *path, uint32_t) {
  FileHandle created = WithRetries([&] { return plat::CreateFile(path); },
                                   [](FileHandle f) { return f == plat::kBadFile; });
  if (created == plat::kBadFile) return created;
  plat::CloseFile(created);
  constexpr uint16_t flags = FILE_ACCESS_READWRITE | FILE_SHARE_DENY_NONE;
  FileHandle file = plat::OpenFile(path, flags);
  if (file == plat::kBadFile) return file;
  return AvoidHandleOne(file, path, flags);
}

int64_t SeekData(FileHandle file, int64_t offset, int origin) {
  return WithRetries([&] { return plat::SeekFile(file, offset, origin); },
                     [](int64_t position) { return position < 0; });
}

int32_t ReadData(FileHandle file, void *buffer, uint32_t count) {
  return TransferWithRetries(file, [&] { return plat::ReadFile(file, buffer, count); });
}

int32_t WriteData(FileHandle file, const void *buffer, uint32_t count) {
  if (count == 0) {
    return TransferWithRetries(file, [&] { return plat::SetEndOfFile(file) ? 0 : -1; });
  }
  return TransferWithRetries(file, [&] { return plat::WriteFile(file, buffer, count); });
}

int32_t DeleteDataFile(const char *path) {
  // The exclusive open proves that nobody has the file open; the delete
  // follows at once.
  auto attempt = [&] {
    FileHandle file = plat::OpenFile(path, FILE_ACCESS_READ | FILE_SHARE_EXCLUSIVE);
    if (file == plat::kBadFile) return false;
    plat::CloseFile(file);
    return plat::DeleteFile(path);
  };
  bool deleted = WithRetries(attempt, [](bool ok) { return !ok; });
  return deleted ? 0 : -1;
}

int32_t RenameDataFile(const char *from, const char *to) {
  bool renamed = WithRetries([&] { return plat::RenameFile(from, to); }, [](bool ok) { return !ok; });
  return renamed ? 0 : -1;
}

LockFileMade MakeLockFileIfAbsent(const char *path) {
  if (FileIsAbsent(path) == 0) return LockFileMade::kExisted;
  FileHandle made = CreateDataFile(path, 0);
  if (made == plat::kBadFile) return LockFileMade::kFailed;
  CloseDataFile(made);
  return LockFileMade::kMade;
}

bool ReadAt(FileHandle file, uint32_t offset, void *buffer, uint32_t count) {
  if (SeekData(file, offset, 0) != static_cast<int64_t>(offset)) return false;
  if (count == 0) return true;
  return static_cast<uint32_t>(ReadData(file, buffer, count)) == count;
}

bool WriteAt(FileHandle file, uint32_t offset, const void *buffer, uint32_t count) {
  if (SeekData(file, offset, 0) != static_cast<int64_t>(offset)) return false;
  // A count of 0 writes nothing; it must not reach WriteData, where it
  // would cut the file at the offset.
  if (count == 0) return true;
  return static_cast<uint32_t>(WriteData(file, buffer, count)) == count;
}

Status MapFileHandleError(Status status) {
  if (Failed(status) && plat::GetLastError() == plat::kErrTooManyOpenFiles) return Status::kOutOfFileHandles;
  return status;
}

}  // namespace kor

// Opening, reading, writing and closing files through numbered handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

#include "platform/fault.h"
#include "platform/posix/posix_internal.h"
#include "platform/statistics.h"

namespace kor::plat {

using posix::ErrnoContext;
using posix::Fail;
using posix::FailFromErrno;
using posix::FileEntry;

namespace {

uint8_t AccessOf(uint16_t openFlags) {
  switch (openFlags & 0x0F) {
    case 0x01: return posix::kAccessWrite;
    case 0x02: return posix::kAccessRead | posix::kAccessWrite;
    default: return posix::kAccessRead;
  }
}

uint8_t DenyOf(uint16_t openFlags) {
  switch (openFlags & 0xF0) {
    case 0x20: return posix::kDenyWrite;
    case 0x30: return posix::kDenyRead;
    case 0x40: return 0;
    default: return posix::kDenyRead | posix::kDenyWrite;
  }
}

// The folder part of path exists: tells "file not found" from "path not
// found" when open reports ENOENT.
bool ParentExists(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return true;
  size_t length = static_cast<size_t>(slash - path);
  if (length == 0) return true;
  if (length >= PATH_MAX) return false;
  char parent[PATH_MAX];
  std::memcpy(parent, path, length);
  parent[length] = 0;
  struct stat st;
  stats::Other();
  return stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t OpenError(const char *path) {
  int err = errno;
  if (err == ENOENT && !ParentExists(path)) return kErrPathNotFound;
  return posix::ErrorFromErrno(err);
}

FileHandle BadFile(uint32_t code) {
  SetLastError(code);
  return kBadFile;
}

int OpenDescriptor(const char *path, int flags, mode_t mode = 0) {
  int fd;
  do {
    stats::Other();
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Read-write when the permissions allow, so that write locks work on every
// handle; otherwise the narrowest descriptor that still serves the access.
int OpenForAccess(const char *path, uint8_t access) {
  int fd = OpenDescriptor(path, O_RDWR);
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY)) {
    return fd;
  }
  if (access == posix::kAccessRead) return OpenDescriptor(path, O_RDONLY);
  if (access == posix::kAccessWrite) return OpenDescriptor(path, O_WRONLY);
  return -1;
}

// Only regular files are datasets; a folder or a device is refused as the
// Windows calls refuse a folder.
bool IsRegularFile(int fd) {
  struct stat st;
  stats::Other();
  if (fstat(fd, &st) != 0) return FailFromErrno();
  if (!S_ISREG(st.st_mode)) return Fail(kErrAccessDenied);
  return true;
}

// Truncation, when asked for, waits until the sharing check has passed: a
// file that another open protects from writers must not lose its contents.
FileHandle FinishOpen(int fd, uint8_t access, uint8_t deny, bool truncate) {
  bool ok = IsRegularFile(fd) && posix::AnnounceSharing(fd, access, deny);
  if (ok && truncate) stats::Other();
  if (ok && truncate && ftruncate(fd, 0) != 0) ok = FailFromErrno(ErrnoContext::kWrite);
  if (!ok) {
    uint32_t code = GetLastError();
    stats::Other();
    close(fd);
    return BadFile(code);
  }
  return posix::AddEntry(fd, access);
}

// Reads and writes are at most this long, so their counts fit the result.
constexpr uint32_t kMaxTransfer = INT32_MAX;

}  // namespace

FileHandle OpenFile(const char *path, uint16_t openFlags) {
  if (FaultInjected(FaultKind::kOpen)) return kBadFile;
  if (path == nullptr) return BadFile(kErrInvalidParameter);
  if (path[0] == 0) return BadFile(kErrPathNotFound);
  uint8_t access = AccessOf(openFlags);
  int fd = OpenForAccess(path, access);
  if (fd < 0) return BadFile(OpenError(path));
  stats::Other();
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // only a hint: its result does not matter
  return FinishOpen(fd, access, DenyOf(openFlags), false);
}

FileHandle CreateFile(const char *path) {
  if (FaultInjected(FaultKind::kCreate)) return kBadFile;
  if (path == nullptr) return BadFile(kErrInvalidParameter);
  if (path[0] == 0) return BadFile(kErrPathNotFound);
  int fd = OpenDescriptor(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return BadFile(OpenError(path));
  FileHandle file = FinishOpen(fd, posix::kAccessRead | posix::kAccessWrite, 0, true);
  if (file != kBadFile) FaultNoteChange(FileChange::kCreate, file, path);
  return file;
}

bool CloseFile(FileHandle file) {
  int fd = posix::RemoveEntry(file);
  if (fd < 0) return false;
  // The descriptor is gone whatever close reports; only a lost write is
  // worth telling the caller about.
  stats::Other();
  if (close(fd) != 0 && errno == EIO) return Fail(kErrWriteFault);
  return true;
}

int64_t SeekFile(FileHandle file, int64_t offset, int origin) {
  if (FaultInjected(FaultKind::kSeek)) return -1;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return -1;
  int64_t from = 0;
  bool ok = true;
  if (origin == 1) {
    from = entry->position;
  } else if (origin == 2) {
    struct stat st;
    stats::Other();
    if (fstat(entry->fd, &st) == 0) {
      from = st.st_size;
    } else {
      ok = FailFromErrno();
    }
  } else if (origin != 0) {
    ok = Fail(kErrInvalidParameter);
  }
  int64_t target = 0;
  if (ok && __builtin_add_overflow(from, offset, &target)) ok = Fail(kErrInvalidParameter);
  if (ok && target < 0) ok = Fail(kErrNegativeSeek);
  if (ok) entry->position = target;
  posix::ReleaseEntry(entry);
  return ok ? target : -1;
}

int32_t ReadFile(FileHandle file, void *buffer, uint32_t count) {
  if (FaultInjected(FaultKind::kRead)) return -1;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return -1;
  int32_t result = -1;
  if ((entry->access & posix::kAccessRead) == 0) {
    Fail(kErrAccessDenied);
  } else if (buffer == nullptr && count > 0) {
    Fail(kErrInvalidParameter);
  } else {
    if (count > kMaxTransfer) count = kMaxTransfer;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    bool failed = false;
    while (done < count) {
      ssize_t n = pread(entry->fd, bytes + done, count - done, entry->position + done);
      stats::Read(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = !FailFromErrno(ErrnoContext::kRead);
        break;
      }
      if (n == 0) break;  // end of file
      done += static_cast<uint32_t>(n);
    }
    if (!failed) {
      entry->position += done;
      result = static_cast<int32_t>(done);
    }
  }
  posix::ReleaseEntry(entry);
  return result;
}

int32_t WriteFile(FileHandle file, const void *buffer, uint32_t count) {
  if (FaultInjected(FaultKind::kWrite)) return -1;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return -1;
  int32_t result = -1;
  uint32_t done = 0;
  if ((entry->access & posix::kAccessWrite) == 0) {
    Fail(kErrAccessDenied);
  } else if (buffer == nullptr && count > 0) {
    Fail(kErrInvalidParameter);
  } else {
    if (count > kMaxTransfer) count = kMaxTransfer;
    auto *bytes = static_cast<const uint8_t *>(buffer);
    bool failed = false;
    while (done < count) {
      ssize_t n = pwrite(entry->fd, bytes + done, count - done, entry->position + done);
      stats::Wrote(n);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that makes no progress is a full disk to the caller.
        if (n == 0) errno = ENOSPC;
        failed = !FailFromErrno(ErrnoContext::kWrite);
        break;
      }
      done += static_cast<uint32_t>(n);
    }
    // A failed write leaves the position where it was: the caller seeks
    // back before it tries again anyway.
    if (!failed) {
      entry->position += done;
      result = static_cast<int32_t>(done);
    }
  }
  posix::ReleaseEntry(entry);
  // A failed write can still have changed the file in part.
  if (done > 0) FaultNoteChange(FileChange::kWrite, file, nullptr);
  return result;
}

bool SetEndOfFile(FileHandle file) {
  if (FaultInjected(FaultKind::kSetLength)) return false;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return false;
  bool ok;
  if ((entry->access & posix::kAccessWrite) == 0) {
    ok = Fail(kErrAccessDenied);
  } else {
    int rc;
    do {
      stats::Other();
      rc = ftruncate(entry->fd, entry->position);
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0 || FailFromErrno(ErrnoContext::kWrite);
  }
  posix::ReleaseEntry(entry);
  if (ok) FaultNoteChange(FileChange::kSetLength, file, nullptr);
  return ok;
}

bool FlushFile(FileHandle file) {
  if (FaultInjected(FaultKind::kFlush)) return false;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return false;
  int rc;
  do {
    stats::Other();
    rc = fdatasync(entry->fd);
  } while (rc != 0 && errno == EINTR);
  bool ok = rc == 0 || FailFromErrno(ErrnoContext::kWrite);
  posix::ReleaseEntry(entry);
  return ok;
}

// A rename is on the disk only once the folder's own blocks are: fsync on
// the folder, opened for reading as the only way to hold one.
bool FlushFolderOf(const char *path) {
  if (FaultInjected(FaultKind::kFlushFolder)) return false;
  if (path == nullptr) return Fail(kErrInvalidParameter);
  if (path[0] == 0) return Fail(kErrPathNotFound);
  char folder[PATH_MAX] = ".";
  if (const char *slash = std::strrchr(path, '/'); slash != nullptr) {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= PATH_MAX) return Fail(kErrPathNotFound);
    std::memcpy(folder, path, length);
    folder[length] = 0;
  }
  int fd = OpenDescriptor(folder, O_RDONLY | O_DIRECTORY);
  // The folder itself missing is the path's error, as with any name in it.
  if (fd < 0) return Fail(errno == ENOENT || errno == ENOTDIR ? kErrPathNotFound : posix::ErrorFromErrno(errno));
  int rc;
  do {
    stats::Other();
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const bool ok = rc == 0 || FailFromErrno(ErrnoContext::kWrite);
  stats::Other();
  close(fd);
  return ok;
}

bool DeleteFile(const char *path) {
  if (FaultInjected(FaultKind::kDelete)) return false;
  if (path == nullptr) return Fail(kErrInvalidParameter);
  if (path[0] == 0) return Fail(kErrPathNotFound);
  stats::Other();
  if (unlink(path) == 0) {
    FaultNoteChange(FileChange::kDelete, kNoFile, path);
    return true;
  }
  return Fail(OpenError(path));
}

bool RenameFile(const char *from, const char *to) {
  if (FaultInjected(FaultKind::kRename)) return false;
  if (from == nullptr || to == nullptr) return Fail(kErrInvalidParameter);
  if (from[0] == 0 || to[0] == 0) return Fail(kErrPathNotFound);
  stats::Other();
  if (rename(from, to) == 0) {
    FaultNoteChange(FileChange::kRename, kNoFile, to);
    return true;
  }
  // ENOENT names either a missing file or a missing folder of the target.
  uint32_t code = OpenError(from);
  if (code == kErrFileNotFound && !ParentExists(to)) code = kErrPathNotFound;
  return Fail(code);
}

bool IsFileAtPath(FileHandle file, const char *path) {
  if (path == nullptr || path[0] == 0) return false;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return false;
  if (!entry->identityKnown) {
    struct stat open {};
    stats::Other();
    if (fstat(entry->fd, &open) == 0) {
      entry->identityKnown = true;
      entry->device = open.st_dev;
      entry->inode = open.st_ino;
    }
  }
  const bool known = entry->identityKnown;
  const dev_t device = entry->device;
  const ino_t inode = entry->inode;
  posix::ReleaseEntry(entry);
  struct stat named {};
  stats::Other();
  if (!known || stat(path, &named) != 0) return false;
  return device == named.st_dev && inode == named.st_ino;
}

}  // namespace kor::plat

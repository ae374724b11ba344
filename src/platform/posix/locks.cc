// Exclusive byte-range locks owned by one handle. They are open file
// description locks: each handle has its own description, so two handles
// of one process exclude each other, and a lock lives exactly as long as
// the handle that took it. The handle keeps the ranges it holds, because
// the kernel would silently merge an overlapping re-lock and split an
// unlock of a range that was never locked.
#include <fcntl.h>

#include <cerrno>

#include "platform/fault.h"
#include "platform/posix/posix_internal.h"
#include "platform/statistics.h"

namespace kor::plat {

using posix::Fail;
using posix::FileEntry;
using posix::HeldRange;

namespace {

bool Overlaps(const HeldRange &held, uint64_t offset, uint64_t length) {
  uint64_t start = held.offset;
  uint64_t end = start + held.length;
  return offset < end && start < offset + length;
}

int FindExact(const FileEntry *entry, uint32_t offset, uint32_t length) {
  for (uint32_t i = 0; i < entry->rangeCount; ++i) {
    if (entry->ranges[i].offset == offset && entry->ranges[i].length == length) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool Remember(FileEntry *entry, uint32_t offset, uint32_t length) {
  if (entry->rangeCount == entry->rangeCapacity) {
    uint32_t capacity = entry->rangeCapacity == 0 ? 8 : entry->rangeCapacity * 2;
    auto *grown = static_cast<HeldRange *>(MemRealloc(entry->ranges, capacity * sizeof(HeldRange)));
    if (grown == nullptr) return Fail(kErrNotEnoughMemory);
    entry->ranges = grown;
    entry->rangeCapacity = capacity;
  }
  entry->ranges[entry->rangeCount++] = HeldRange{offset, length};
  return true;
}

int SetRange(int fd, short type, uint32_t offset, uint32_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  int rc;
  do {
    stats::Lock();
    rc = fcntl(fd, F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

uint32_t LockError(int err) {
  switch (err) {
    case EAGAIN:
    case EACCES: return kErrLockViolation;
    case ENOLCK: return kErrSharingBufferExceeded;
    // A write lock needs a writable descriptor; one that could only be
    // opened for reading (a read-only file) cannot take byte locks at all,
    // which the engine handles as a file system without them.
    case EBADF:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS: return kErrInvalidFunction;
    default: return posix::ErrorFromErrno(err);
  }
}

}  // namespace

bool LockFile(FileHandle file, uint32_t offset, uint32_t length) {
  if (FaultInjected(FaultKind::kLock)) return false;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return false;
  bool ok = true;
  // A zero-length range would mean "to the end of every offset" to the
  // kernel; nothing the engine does locks zero bytes.
  if (length == 0) ok = Fail(kErrInvalidParameter);
  for (uint32_t i = 0; ok && i < entry->rangeCount; ++i) {
    if (Overlaps(entry->ranges[i], offset, length)) ok = Fail(kErrLockViolation);
  }
  if (ok && SetRange(entry->fd, F_WRLCK, offset, length) != 0) ok = Fail(LockError(errno));
  if (ok && !Remember(entry, offset, length)) {
    uint32_t code = GetLastError();
    SetRange(entry->fd, F_UNLCK, offset, length);
    ok = Fail(code);
  }
  posix::ReleaseEntry();
  return ok;
}

bool UnlockFile(FileHandle file, uint32_t offset, uint32_t length) {
  if (FaultInjected(FaultKind::kUnlock)) return false;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return false;
  bool ok = true;
  int index = FindExact(entry, offset, length);
  if (index < 0 || length == 0) {
    ok = Fail(kErrNotLocked);
  } else if (SetRange(entry->fd, F_UNLCK, offset, length) != 0) {
    ok = Fail(LockError(errno));
  } else {
    entry->ranges[index] = entry->ranges[entry->rangeCount - 1];
    --entry->rangeCount;
  }
  posix::ReleaseEntry();
  return ok;
}

}  // namespace kor::plat

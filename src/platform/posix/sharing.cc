// Open-time sharing modes built from open file description locks.
//
// Every open takes shared locks on up to four announcement bytes far above
// any offset the engine locks: "has read access", "has write access",
// "denies read", "denies write". A new open first announces itself, then
// asks whether any other open file description holds a byte that conflicts
// with it (its access against their denials, its denials against their
// access). Announcing before checking means that of two conflicting opens
// racing each other at least one sees the other: both may fail, never both
// succeed. Announcements are shared locks, so they never block one
// another, and they vanish with the descriptor, so a process that dies
// leaves no sharing state behind.
//
// So that two racing opens do not both lose, announcing and checking run
// under a gate: an exclusive lock on one more byte, waited for and held
// only for those few calls. A descriptor that cannot take an exclusive
// lock (the file may only be read) goes without the gate and keeps the
// weaker guarantee.
#include <fcntl.h>

#include <cerrno>

#include "platform/posix/posix_internal.h"
#include "platform/statistics.h"

namespace kor::plat::posix {

namespace {

constexpr off_t kSharingBase = off_t{1} << 62;
enum : off_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3, kBytes = 4, kGate = 8 };

struct flock Range(short type, off_t offset, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kSharingBase + offset;
  range.l_len = length;
  return range;
}

int Control(int fd, int command, struct flock *range) {
  int rc;
  do {
    stats::Lock();
    rc = fcntl(fd, command, range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void Withdraw(int fd) {
  struct flock range = Range(F_UNLCK, 0, kBytes);
  Control(fd, F_OFD_SETLK, &range);
}

// Errors that mean the file system (or this descriptor) cannot carry the
// announcements at all, as opposed to a conflict.
bool Unsupported(int err) {
  return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EBADF;
}

bool EnterGate(int fd) {
  struct flock range = Range(F_WRLCK, kGate, 1);
  return Control(fd, F_OFD_SETLKW, &range) == 0;
}

void LeaveGate(int fd) {
  struct flock range = Range(F_UNLCK, kGate, 1);
  Control(fd, F_OFD_SETLK, &range);
}

enum class Probe { kFree, kHeld, kUnknown };

// Whether another open file description holds the byte.
Probe HeldByOthers(int fd, off_t which) {
  struct flock range = Range(F_WRLCK, which, 1);
  if (Control(fd, F_OFD_GETLK, &range) != 0) return Probe::kUnknown;
  return range.l_type == F_UNLCK ? Probe::kFree : Probe::kHeld;
}

bool AnnounceAndCheck(int fd, uint8_t access, uint8_t deny) {
  const off_t mine[kBytes] = {kHasRead, kHasWrite, kDeniesRead, kDeniesWrite};
  const bool wanted[kBytes] = {(access & kAccessRead) != 0, (access & kAccessWrite) != 0,
                               (deny & kDenyRead) != 0, (deny & kDenyWrite) != 0};
  // A byte that conflicts with each of mine: my access meets their denial
  // and my denial meets their access.
  const off_t against[kBytes] = {kDeniesRead, kDeniesWrite, kHasRead, kHasWrite};

  // Where the locks cannot be taken (a file system without them, or a
  // descriptor that is write-only because the file may not be read), the
  // open still respects what others announced but cannot announce itself.
  for (int i = 0; i < kBytes; ++i) {
    if (!wanted[i]) continue;
    struct flock range = Range(F_RDLCK, mine[i], 1);
    if (Control(fd, F_OFD_SETLK, &range) == 0) continue;
    int err = errno;
    Withdraw(fd);
    if (!Unsupported(err)) return Fail(ErrorFromErrno(err));
    break;
  }
  for (int i = 0; i < kBytes; ++i) {
    if (!wanted[i]) continue;
    Probe probe = HeldByOthers(fd, against[i]);
    if (probe == Probe::kHeld) {
      Withdraw(fd);
      return Fail(kErrSharingViolation);
    }
    if (probe == Probe::kUnknown && !Unsupported(errno)) {
      int err = errno;
      Withdraw(fd);
      return Fail(ErrorFromErrno(err));
    }
  }
  return true;
}

}  // namespace

bool AnnounceSharing(int fd, uint8_t access, uint8_t deny) {
  bool gated = EnterGate(fd);
  bool ok = AnnounceAndCheck(fd, access, deny);
  uint32_t code = GetLastError();
  if (gated) LeaveGate(fd);
  SetLastError(code);
  return ok;
}

}  // namespace kor::plat::posix

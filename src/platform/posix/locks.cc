// Exclusive byte-range locks owned by one handle. They are open file
// description locks: each handle has its own description, so two handles
// of one process exclude each other, and a lock lives exactly as long as
// the handle that took it. The handle keeps the ranges it holds, because
// the kernel would silently merge an overlapping re-lock and split an
// unlock of a range that was never locked.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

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

// ---- Bounded waits --------------------------------------------------------
// A blocking lock request (F_OFD_SETLKW) returns the moment the range is
// free, but has no time limit of its own. The limit is a per-thread timer
// that sends the calling thread a signal whose handler does nothing, so the
// request ends with EINTR. The timer repeats every millisecond after its
// first expiry: a signal that arrives between the deadline check and the
// request would otherwise be lost and leave the request blocked.
//
// The signal is used only where the program leaves it alone: its action
// must be the default one when the library first waits, and the calling
// thread must not block it. Otherwise the wait sleeps for the whole time.
constexpr int kWaitSignalFromTop = 2;  // SIGRTMAX - 2: glibc keeps the lowest ones

int WaitSignal() { return SIGRTMAX - kWaitSignalFromTop; }

void IgnoreWake(int) {}

bool gWaitSignalReady = false;
pthread_once_t gWaitSignalOnce = PTHREAD_ONCE_INIT;

// Each waiting thread's timer, made at its first wait and kept for the next
// ones (a wait then costs two settings of it, not a timer made and deleted);
// deleted when the thread ends. A forked child has no timers: its copy of
// the forking thread's entry is forgotten.
struct WaitTimer {
  timer_t id{};
  bool made = false;
  WaitTimer() = default;
  WaitTimer(const WaitTimer &) = delete;
  WaitTimer &operator=(const WaitTimer &) = delete;
  ~WaitTimer() {
    if (made) timer_delete(id);
  }
};
thread_local WaitTimer tWaitTimer;

void ForgetTimerInChild() { tWaitTimer.made = false; }

// The calling thread's timer, made when it has none; false with errno set.
bool ThreadTimer(timer_t *timer) {
  if (!tWaitTimer.made) {
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WaitSignal();
    event._sigev_un._tid = gettid();
    if (timer_create(CLOCK_MONOTONIC, &event, &tWaitTimer.id) != 0) return false;
    tWaitTimer.made = true;
  }
  *timer = tWaitTimer.id;
  return true;
}

void InstallWaitSignal() {
  pthread_atfork(nullptr, nullptr, ForgetTimerInChild);
  struct sigaction current {};
  if (sigaction(WaitSignal(), nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction wake {};
  wake.sa_handler = IgnoreWake;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no SA_RESTART: the lock request must end with EINTR
  gWaitSignalReady = sigaction(WaitSignal(), &wake, nullptr) == 0;
}

// The handler lives in this library: when the library is unloaded the
// signal goes back to its default action.
struct WaitSignalRestore {
  ~WaitSignalRestore() {
    if (gWaitSignalReady) signal(WaitSignal(), SIG_DFL);
  }
} gWaitSignalRestore;

bool WaitSignalUsable() {
  pthread_once(&gWaitSignalOnce, InstallWaitSignal);
  if (!gWaitSignalReady) return false;
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return false;
  return sigismember(&blocked, WaitSignal()) == 0;
}

int64_t MonotonicMicroseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void SleepMilliseconds(uint32_t milliseconds) {
  struct timespec left {static_cast<time_t>(milliseconds / 1000),
                        static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The blocking request on fd, ended after milliseconds: 0 when the range
// was locked, ETIMEDOUT when the time ran out, else the request's errno.
int BlockingLock(int fd, uint32_t offset, uint32_t length, uint32_t milliseconds) {
  timer_t timer;
  if (!ThreadTimer(&timer)) return errno;
  struct itimerspec when {};
  when.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  when.it_interval.tv_nsec = 1000000L;
  const int64_t deadline = MonotonicMicroseconds() + int64_t{milliseconds} * 1000;
  int result = ETIMEDOUT;
  if (timer_settime(timer, 0, &when, nullptr) != 0) {
    result = errno;
  } else {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);
    while (MonotonicMicroseconds() < deadline) {
      stats::Lock();
      if (fcntl(fd, F_OFD_SETLKW, &range) == 0) {
        result = 0;
        break;
      }
      if (errno != EINTR) {
        result = errno;
        break;
      }
    }
  }
  // Stopped for the next wait; a signal it sent meanwhile only ends a
  // request, and none is under way.
  const struct itimerspec stop {};
  timer_settime(timer, 0, &stop, nullptr);
  return result;
}

}  // namespace

bool WaitLockFile(FileHandle file, uint32_t offset, uint32_t length, uint32_t milliseconds) {
  if (FaultInjected(FaultKind::kLock)) return false;
  FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return false;
  // The same refusals as LockFile, before anything waits.
  bool ok = length != 0 || Fail(kErrInvalidParameter);
  for (uint32_t i = 0; ok && i < entry->rangeCount; ++i) {
    if (Overlaps(entry->ranges[i], offset, length)) ok = Fail(kErrLockViolation);
  }
  const int fd = entry->fd;
  // The table is not held while this thread sleeps; the handle is used by
  // one thread at a time, so it stays open meanwhile.
  posix::ReleaseEntry(entry);
  if (!ok) return false;
  if (milliseconds == 0) return Fail(kErrLockViolation);
  if (!WaitSignalUsable()) {
    SleepMilliseconds(milliseconds);
    return Fail(kErrLockViolation);
  }
  int err = BlockingLock(fd, offset, length, milliseconds);
  if (err == ETIMEDOUT) return Fail(kErrLockViolation);
  if (err != 0) return Fail(LockError(err));
  entry = posix::AcquireEntry(file);
  if (entry == nullptr) return false;
  if (!Remember(entry, offset, length)) {
    uint32_t code = GetLastError();
    SetRange(entry->fd, F_UNLCK, offset, length);
    ok = Fail(code);
  }
  posix::ReleaseEntry(entry);
  return ok;
}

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
  posix::ReleaseEntry(entry);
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
  posix::ReleaseEntry(entry);
  return ok;
}

}  // namespace kor::plat

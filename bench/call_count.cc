// The statistics build: every file-system call that the objects linked into
// this program make reaches the system through one of these wrappers (the
// linker's --wrap option renames the references), which count it. The
// library's platform layer is used exactly as in the timing build.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "bench.h"

namespace {
kbench::CallCounts counts;
}

namespace kbench {

bool CountingCalls() { return true; }
CallCounts CallsSoFar() { return counts; }

}  // namespace kbench

extern "C" {

ssize_t __real_pread(int, void *, size_t, off_t);
ssize_t __real_pread64(int, void *, size_t, off_t);
ssize_t __real_pwrite(int, const void *, size_t, off_t);
ssize_t __real_pwrite64(int, const void *, size_t, off_t);
ssize_t __real_read(int, void *, size_t);
ssize_t __real_write(int, const void *, size_t);
off_t __real_lseek(int, off_t, int);
off_t __real_lseek64(int, off_t, int);
int __real_fcntl(int, int, ...);
int __real_fcntl64(int, int, ...);
int __real_fstat(int, struct stat *);
int __real_fstat64(int, struct stat *);
int __real_ftruncate(int, off_t);
int __real_ftruncate64(int, off_t);
int __real_open(const char *, int, ...);
int __real_open64(const char *, int, ...);
int __real_openat(int, const char *, int, ...);
int __real_openat64(int, const char *, int, ...);
int __real_close(int);
int __real_fsync(int);
int __real_fdatasync(int);
int __real_stat(const char *, struct stat *);
int __real_stat64(const char *, struct stat *);
int __real_unlink(const char *);
int __real_statvfs(const char *, struct statvfs *);
int __real_statvfs64(const char *, struct statvfs *);
int __real_statfs(const char *, struct statfs *);
int __real_statfs64(const char *, struct statfs *);
int __real_posix_fadvise(int, off_t, off_t, int);
int __real_posix_fadvise64(int, off_t, off_t, int);

static ssize_t Read(ssize_t n) {
  ++counts.reads;
  if (n > 0) counts.bytesRead += static_cast<uint64_t>(n);
  return n;
}
static ssize_t Wrote(ssize_t n) {
  ++counts.writes;
  if (n > 0) counts.bytesWritten += static_cast<uint64_t>(n);
  return n;
}

ssize_t __wrap_pread(int fd, void *b, size_t n, off_t o) { return Read(__real_pread(fd, b, n, o)); }
ssize_t __wrap_pread64(int fd, void *b, size_t n, off_t o) { return Read(__real_pread64(fd, b, n, o)); }
ssize_t __wrap_pwrite(int fd, const void *b, size_t n, off_t o) { return Wrote(__real_pwrite(fd, b, n, o)); }
ssize_t __wrap_pwrite64(int fd, const void *b, size_t n, off_t o) { return Wrote(__real_pwrite64(fd, b, n, o)); }
ssize_t __wrap_read(int fd, void *b, size_t n) { return Read(__real_read(fd, b, n)); }
ssize_t __wrap_write(int fd, const void *b, size_t n) { return Wrote(__real_write(fd, b, n)); }
off_t __wrap_lseek(int fd, off_t o, int w) { ++counts.other; return __real_lseek(fd, o, w); }
off_t __wrap_lseek64(int fd, off_t o, int w) { ++counts.other; return __real_lseek64(fd, o, w); }

// fcntl's third argument is an int or a pointer; both travel in one
// register, so passing it on as a pointer-sized value is exact.
static bool IsLockCommand(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
         cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}
int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (IsLockCommand(cmd)) ++counts.locks; else ++counts.other;
  return __real_fcntl(fd, cmd, arg);
}
int __wrap_fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (IsLockCommand(cmd)) ++counts.locks; else ++counts.other;
  return __real_fcntl64(fd, cmd, arg);
}

int __wrap_fstat(int fd, struct stat *st) { ++counts.other; return __real_fstat(fd, st); }
int __wrap_fstat64(int fd, struct stat *st) { ++counts.other; return __real_fstat64(fd, st); }
int __wrap_ftruncate(int fd, off_t n) { ++counts.other; return __real_ftruncate(fd, n); }
int __wrap_ftruncate64(int fd, off_t n) { ++counts.other; return __real_ftruncate64(fd, n); }

static mode_t ModeArgument(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}
int __wrap_open(const char *p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  ++counts.other;
  return __real_open(p, flags, mode);
}
int __wrap_open64(const char *p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  ++counts.other;
  return __real_open64(p, flags, mode);
}
int __wrap_openat(int dir, const char *p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  ++counts.other;
  return __real_openat(dir, p, flags, mode);
}
int __wrap_openat64(int dir, const char *p, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  ++counts.other;
  return __real_openat64(dir, p, flags, mode);
}
int __wrap_close(int fd) { ++counts.other; return __real_close(fd); }
int __wrap_fsync(int fd) { ++counts.other; return __real_fsync(fd); }
int __wrap_fdatasync(int fd) { ++counts.other; return __real_fdatasync(fd); }
int __wrap_stat(const char *p, struct stat *st) { ++counts.other; return __real_stat(p, st); }
int __wrap_stat64(const char *p, struct stat *st) { ++counts.other; return __real_stat64(p, st); }
int __wrap_statvfs(const char *p, struct statvfs *v) { ++counts.other; return __real_statvfs(p, v); }
int __wrap_statvfs64(const char *p, struct statvfs *v) { ++counts.other; return __real_statvfs64(p, v); }
int __wrap_statfs(const char *p, struct statfs *v) { ++counts.other; return __real_statfs(p, v); }
int __wrap_statfs64(const char *p, struct statfs *v) { ++counts.other; return __real_statfs64(p, v); }
int __wrap_unlink(const char *p) { ++counts.other; return __real_unlink(p); }
int __wrap_posix_fadvise(int fd, off_t o, off_t n, int a) { ++counts.other; return __real_posix_fadvise(fd, o, n, a); }
int __wrap_posix_fadvise64(int fd, off_t o, off_t n, int a) { ++counts.other; return __real_posix_fadvise64(fd, o, n, a); }

}  // extern "C"

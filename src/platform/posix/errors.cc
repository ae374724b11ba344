// The thread's last error, kept as a Windows error number, and the
// translation of errno values into those numbers.
#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

namespace {
thread_local uint32_t tLastError = kErrSuccess;

// Windows' "unexpected network error". Failures of a network file system
// are reported with it so that they fall into the class of errors that the
// file primitives retry, as network errors do on Windows.
constexpr uint32_t kErrUnexpectedNetworkError = 59;
}  // namespace

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t code) { tLastError = code; }

namespace posix {

uint32_t ErrorFromErrno(int err, ErrnoContext context) {
  switch (err) {
    case 0: return kErrSuccess;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR:
    case ELOOP: return kErrPathNotFound;
    case EMFILE:
    case ENFILE: return kErrTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrDiskFull;
    case EEXIST: return kErrFileExists;
    case ENAMETOOLONG: return kErrFilenameTooLong;
    case EAGAIN: return kErrLockViolation;
    case ENOLCK: return kErrSharingBufferExceeded;
    case EINVAL: return kErrInvalidParameter;
    case ENOSYS:
    case EOPNOTSUPP: return kErrInvalidFunction;
    case ESTALE:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOLINK:
    case ECOMM:
    case EREMOTEIO: return kErrUnexpectedNetworkError;
    case EIO:
      return context == ErrnoContext::kWrite ? kErrWriteFault : kErrReadFault;
    default:
      // Anything unforeseen is reported as a fault of the operation, never
      // as success; those numbers sit below the retried sharing class.
      return context == ErrnoContext::kWrite ? kErrWriteFault : kErrReadFault;
  }
}

bool FailFromErrno(ErrnoContext context) { return Fail(ErrorFromErrno(errno, context)); }

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

}  // namespace posix
}  // namespace kor::plat

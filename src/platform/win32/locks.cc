// Byte-range locks on a file handle. They belong to the handle: two handles
// of one process exclude each other, and closing a handle releases what it
// held.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

using win32::Fail;
using win32::HandleOf;
using win32::IsFile;

// Zero-length ranges are refused on both targets alike; the engine never
// locks zero bytes.
bool LockFile(FileHandle file, uint32_t offset, uint32_t length) {
  if (!IsFile(file)) return Fail(kErrInvalidHandle);
  if (length == 0) return Fail(kErrInvalidParameter);
  return ::LockFile(HandleOf(file), offset, 0, length, 0) != 0;
}

// An unlock can only fail because this handle does not hold exactly that
// range; some implementations of the call (Wine's among them) report that
// as a lock conflict, which the engine would take for another holder's
// lock. It is reported as "not locked", as Windows itself does.
bool UnlockFile(FileHandle file, uint32_t offset, uint32_t length) {
  if (!IsFile(file)) return Fail(kErrInvalidHandle);
  if (length == 0) return Fail(kErrNotLocked);
  if (::UnlockFile(HandleOf(file), offset, 0, length, 0) != 0) return true;
  if (::GetLastError() == kErrLockViolation) return Fail(kErrNotLocked);
  return false;
}

// Windows has no bounded wait for a byte lock that ends the moment the range
// is free, so the wait sleeps the whole time and leaves the attempt to the
// caller's next LockFile.
bool WaitLockFile(FileHandle file, uint32_t offset, uint32_t length, uint32_t milliseconds) {
  (void)offset;
  if (!IsFile(file)) return Fail(kErrInvalidHandle);
  if (length == 0) return Fail(kErrInvalidParameter);
  ::Sleep(milliseconds);
  return Fail(kErrLockViolation);
}

}  // namespace kor::plat

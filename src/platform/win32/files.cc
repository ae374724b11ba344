// Files through the kernel's own handles, opened with the access and the
// sharing that the engine's open flags name. Sharing conflicts between
// processes are the system's to detect (ERROR_SHARING_VIOLATION).
#include <climits>

#include "platform/win32/win32_internal.h"

namespace kor::plat {

using win32::Fail;
using win32::FileOf;
using win32::HandleOf;
using win32::IsFile;

namespace {

DWORD AccessOf(uint16_t openFlags) {
  switch (openFlags & 0x0F) {
    case 0x01: return GENERIC_WRITE;
    case 0x02: return GENERIC_READ | GENERIC_WRITE;
    default: return GENERIC_READ;
  }
}

DWORD SharingOf(uint16_t openFlags) {
  switch (openFlags & 0xF0) {
    case 0x20: return FILE_SHARE_READ;   // deny write
    case 0x30: return FILE_SHARE_WRITE;  // deny read
    case 0x40: return FILE_SHARE_READ | FILE_SHARE_WRITE;
    default: return 0;                   // exclusive
  }
}

FileHandle BadFile(uint32_t code) {
  ::SetLastError(code);
  return kBadFile;
}

// The failure value of the calls that return a count or a position.
int32_t FailCount(uint32_t code) {
  ::SetLastError(code);
  return -1;
}

// Checks the name before the system sees it, with the same answers the
// other platform gives: no name is a bad parameter, an empty one a path
// that is not there.
bool UsableName(const char *path) {
  if (path == nullptr) return Fail(kErrInvalidParameter);
  if (path[0] == 0) return Fail(kErrPathNotFound);
  return true;
}

// A handle the engine can hold: positive as a 32-bit number. Every handle
// of a 32-bit process is; anything else is closed and refused.
FileHandle Adopt(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return kBadFile;
  FileHandle file = FileOf(handle);
  if (!IsFile(file)) {
    ::CloseHandle(handle);
    return BadFile(kErrTooManyOpenFiles);
  }
  return file;
}

// Reads and writes are at most this long, so their counts fit the result.
constexpr uint32_t kMaxTransfer = INT32_MAX;

}  // namespace

FileHandle OpenFile(const char *path, uint16_t openFlags) {
  if (!UsableName(path)) return kBadFile;
  HANDLE handle = ::CreateFileA(path, AccessOf(openFlags), SharingOf(openFlags), nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS,
                                nullptr);
  return Adopt(handle);
}

// The engine closes this handle at once and reopens the file with its own
// flags; the handle only has to create or empty the file. A file that
// another open protects from writers is refused by the sharing check
// before it is emptied.
FileHandle CreateFile(const char *path) {
  if (!UsableName(path)) return kBadFile;
  HANDLE handle = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  return Adopt(handle);
}

bool CloseFile(FileHandle file) {
  // -1 would close nothing and report success (it is the process itself).
  if (!IsFile(file)) return Fail(kErrInvalidHandle);
  return ::CloseHandle(HandleOf(file)) != 0;
}

int64_t SeekFile(FileHandle file, int64_t offset, int origin) {
  if (!IsFile(file)) return FailCount(kErrInvalidHandle);
  DWORD method;
  switch (origin) {
    case 0: method = FILE_BEGIN; break;
    case 1: method = FILE_CURRENT; break;
    case 2: method = FILE_END; break;
    default: return FailCount(kErrInvalidParameter);
  }
  auto distance = static_cast<uint64_t>(offset);
  LONG high = static_cast<LONG>(static_cast<uint32_t>(distance >> 32));
  // A position whose low half is 0xFFFFFFFF looks like the failure value;
  // only the error tells them apart.
  ::SetLastError(NO_ERROR);
  DWORD low = ::SetFilePointer(HandleOf(file), static_cast<LONG>(static_cast<uint32_t>(distance)),
                               &high, method);
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

int32_t ReadFile(FileHandle file, void *buffer, uint32_t count) {
  if (!IsFile(file)) return FailCount(kErrInvalidHandle);
  if (buffer == nullptr && count > 0) return FailCount(kErrInvalidParameter);
  if (count > kMaxTransfer) count = kMaxTransfer;
  DWORD done = 0;
  if (!::ReadFile(HandleOf(file), buffer, count, &done, nullptr)) return -1;
  return static_cast<int32_t>(done);
}

int32_t WriteFile(FileHandle file, const void *buffer, uint32_t count) {
  if (!IsFile(file)) return FailCount(kErrInvalidHandle);
  if (buffer == nullptr && count > 0) return FailCount(kErrInvalidParameter);
  if (count > kMaxTransfer) count = kMaxTransfer;
  DWORD done = 0;
  if (!::WriteFile(HandleOf(file), buffer, count, &done, nullptr)) return -1;
  return static_cast<int32_t>(done);
}

bool SetEndOfFile(FileHandle file) {
  if (!IsFile(file)) return Fail(kErrInvalidHandle);
  return ::SetEndOfFile(HandleOf(file)) != 0;
}

bool FlushFile(FileHandle file) {
  if (!IsFile(file)) return Fail(kErrInvalidHandle);
  return ::FlushFileBuffers(HandleOf(file)) != 0;
}

// A program cannot flush a folder's entries here; the volume orders them
// in its own log.
bool FlushFolderOf(const char *path) { return UsableName(path); }

bool DeleteFile(const char *path) {
  if (!UsableName(path)) return false;
  return ::DeleteFileA(path) != 0;
}

bool RenameFile(const char *from, const char *to) {
  if (!UsableName(from) || !UsableName(to)) return false;
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool IsFileAtPath(FileHandle file, const char *path) {
  if (!IsFile(file) || !UsableName(path)) return false;
  BY_HANDLE_FILE_INFORMATION open{}, named{};
  if (::GetFileInformationByHandle(HandleOf(file), &open) == 0) return false;
  // Opened for no access at all, so that no sharing mode is in the way.
  HANDLE other = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool got = ::GetFileInformationByHandle(other, &named) != 0;
  ::CloseHandle(other);
  return got && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
}

}  // namespace kor::plat

namespace kor::plat {

// No shared views here: the engine reads the file instead.
const uint8_t *MapFileView(FileHandle, uint32_t) { return nullptr; }
void UnmapFileView(const uint8_t *, uint32_t) {}
bool ReadFileView(const uint8_t *, uint32_t, void *, uint32_t) { return Fail(kErrInvalidFunction); }

}  // namespace kor::plat

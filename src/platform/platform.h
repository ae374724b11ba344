// The one interface between the engine and the operating system. Everything
// above this header is the same on every target; src/platform/posix and
// src/platform/win32 each implement it. Failures are reported the Windows
// way: a failing call returns its failure value and leaves a Windows error
// number (the kErr* constants) for GetLastError, on both targets, so that the
// engine's error handling is one code path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "korbase.h"

namespace kor::plat {

// Windows error numbers that the engine looks at.
enum : uint32_t {
  kErrSuccess = 0,
  kErrInvalidFunction = 1,  // the file system does not do the call (byte locks)
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrWriteFault = 29,
  kErrReadFault = 30,
  kErrSharingViolation = 32,
  kErrLockViolation = 33,
  kErrSharingBufferExceeded = 36,  // the system's lock table is full
  kErrHandleDiskFull = 39,
  kErrFileExists = 80,
  kErrInvalidParameter = 87,
  kErrDiskFull = 112,
  kErrNegativeSeek = 131,
  kErrNotLocked = 158,
  kErrFilenameTooLong = 206,
};

uint32_t GetLastError();
void SetLastError(uint32_t code);

// ---- Files ---------------------------------------------------------------
// A file handle is a small positive number; 0 means "no file" and -1 is the
// failure value. Open flags are the engine's 16-bit word: access in the low
// four bits (0 read, 1 write, 2 read and write; anything else read), sharing
// in bits 4 to 7 (0x10 exclusive, 0x20 deny write, 0x30 deny read, 0x40 deny
// none; anything else exclusive).
using FileHandle = int32_t;
constexpr FileHandle kNoFile = 0;
constexpr FileHandle kBadFile = -1;

// Opens an existing file with the random-access hint. A conflict with the
// sharing of another open (in any process) fails with kErrSharingViolation.
FileHandle OpenFile(const char *path, uint16_t openFlags);
// Creates or truncates a file, opened for reading and writing, denying none.
FileHandle CreateFile(const char *path);
bool CloseFile(FileHandle file);
// Moves the file position; origin 0 start, 1 current, 2 end. Returns the new
// position, or -1.
int64_t SeekFile(FileHandle file, int64_t offset, int origin);
// Reads or writes at the current position and advances it. Return the byte
// count done (fewer on a read at end of file), or -1.
int32_t ReadFile(FileHandle file, void *buffer, uint32_t count);
int32_t WriteFile(FileHandle file, const void *buffer, uint32_t count);
// Ends the file at the current position (shorter files grow, longer are cut).
bool SetEndOfFile(FileHandle file);
// Deletes a file by name.
bool DeleteFile(const char *path);
// Gives the file named from the name to, in one step: a file already named
// to is replaced, and at every instant to names either the old file or the
// new one. Both names must lie on one volume.
bool RenameFile(const char *from, const char *to);
// Whether the open file is still the file that path names (it was not
// deleted, renamed away or replaced since it was opened). false also when
// either cannot be looked at.
bool IsFileAtPath(FileHandle file, const char *path);
// Waits until what was written through the file has reached the disk.
bool FlushFile(FileHandle file);
// Waits until the entries of the folder that holds path (the names created,
// renamed or deleted in it) have reached the disk, so that a rename survives
// a loss of power. Where the system has no such call it returns true.
bool FlushFolderOf(const char *path);
// Exclusive byte-range locks that belong to one handle, as LockFile and
// UnlockFile: locking a range that any other handle (of any process, or of
// this one) holds fails with kErrLockViolation, as does re-locking a range
// this handle holds; unlocking a range it does not hold fails with
// kErrNotLocked.
bool LockFile(FileHandle file, uint32_t offset, uint32_t length);
bool UnlockFile(FileHandle file, uint32_t offset, uint32_t length);
// Waits, asleep, at most milliseconds for a range that another handle holds
// and takes it the moment it is free: true when the range is now locked
// (exactly as a LockFile that succeeded), false with kErrLockViolation when
// the time ran out first (nothing is held then), or with the error of the
// attempt. Where the system has no bounded wait for a byte lock it sleeps
// the whole time and returns false with kErrLockViolation, so the caller's
// next LockFile is the attempt.
bool WaitLockFile(FileHandle file, uint32_t offset, uint32_t length, uint32_t milliseconds);

// A read-only view of the file's first length bytes that shares the file's
// pages, so that every write to the file, through any handle of any
// process, shows in it at once; nullptr where the platform offers none.
// The file must keep at least length bytes while the view is read. The
// view outlives the handle it was made from.
const uint8_t *MapFileView(FileHandle file, uint32_t length);
void UnmapFileView(const uint8_t *view, uint32_t length);
// Copies count bytes at offset of a view, as ReadFile would read them from
// the file, with no system call (and nothing a failing read could fail).
// False only where there are no views.
bool ReadFileView(const uint8_t *view, uint32_t offset, void *buffer, uint32_t count);

// ---- Names and volumes ---------------------------------------------------
// Writes the absolute form of name (the file need not exist) into out, at
// most capacity - 1 bytes and a zero byte; false when it cannot be formed.
bool FullPathName(const char *name, char *out, size_t capacity);
// Whether the character ends a folder (or drive) part of a path name.
bool IsPathSeparator(char c);
// Drive types as GetDriveTypeA numbers them.
enum : uint32_t {
  kDriveUnknown = 0, kDriveRemovable = 2, kDriveFixed = 3, kDriveRemote = 4,
  kDriveCdrom = 5, kDriveRamdisk = 6
};
uint32_t DriveType(const char *path);
// Geometry of the volume holding path, as GetDiskFreeSpaceA reports it.
bool DiskFreeSpace(const char *path, uint32_t *sectorsPerCluster, uint32_t *bytesPerSector,
                   uint32_t *freeClusters, uint32_t *totalClusters);

// ---- Process -------------------------------------------------------------
// Milliseconds since some fixed instant, as a 32-bit value that wraps.
uint32_t TickCount();
// A value identifying the calling process.
uint32_t ProcessToken();
// The local time of day as "HH:MM:SS" and a zero byte.
void LocalTimeText(char out[9]);
// An integer from the configuration file, read as GetPrivateProfileIntA
// reads it: the leading decimal digits of the value (with an optional minus
// sign), the default when the file, section or key is missing.
uint32_t ProfileInt(const char *section, const char *key, int32_t defaultValue);

// ---- Lock trace sink -----------------------------------------------------
// The text window that receives the lock trace. FindTraceSink reports
// whether one is there now; the other calls read and replace its text.
bool FindTraceSink();
uint32_t TraceSinkLength();
uint32_t TraceSinkRead(char *buffer, uint32_t capacity);  // returns bytes read
void TraceSinkReplace(const char *text, uint32_t length);

// ---- Messages ------------------------------------------------------------
// Removes and dispatches at most one pending message of the calling thread;
// false when there was none.
bool DispatchOneMessage();
void PostCallback(void (*callback)(void *context), void *context);

// ---- Memory --------------------------------------------------------------
// The run of committed memory that holds address: stores the start of the
// page holding address in *base and returns the run's size in bytes from
// there, looking no further than address + limit (so a caller checks only as
// far as its walk reaches). 0 when address is not in committed memory or the
// platform cannot tell.
size_t MemoryRegion(const void *address, size_t limit, const uint8_t **base);
// The library's allocation wrapper: every engine allocation goes through
// it. Zeroed on request; nullptr on failure.
void *MemAlloc(size_t size, bool zero);
void *MemRealloc(void *block, size_t size);
void MemFree(void *block);

// ---- Threads -------------------------------------------------------------
// A mutual-exclusion lock over process-wide state, held only for short
// stretches (a change to the table of open datasets, one trace write) and
// never while another Mutex is taken: a pthread mutex on POSIX, a critical
// section on Windows. It needs no constructor at run time, so a Mutex of static
// storage works from the library's first call, attach included: the system
// object is made at its first Lock. On POSIX a fork waits until no other
// thread holds any Mutex, so that the child never inherits one held.
struct Mutex {
  std::atomic<uint32_t> state{0};  // 0 not made, 1 being made, 2 ready
  alignas(8) unsigned char system[56] = {};
};
void LockMutex(Mutex *mutex);
void UnlockMutex(Mutex *mutex);

// Holds a Mutex for the lifetime of the scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex &mutex) : mutex_(&mutex) { LockMutex(mutex_); }
  ~MutexLock() { UnlockMutex(mutex_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex *mutex_;
};

// A process-wide setting: read at attach, read by every thread afterwards,
// and written again only by the tests' own reloads. Loads and stores are
// relaxed atomics, which cost what plain ones do.
template <typename T>
class Setting {
 public:
  constexpr Setting(T value = T()) : value_(value) {}
  Setting(const Setting &other) : value_(other.load()) {}
  Setting &operator=(const Setting &other) {
    store(other.load());
    return *this;
  }
  Setting &operator=(T value) {
    store(value);
    return *this;
  }
  operator T() const { return load(); }
  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T value) { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

// A nonzero value that identifies the calling thread among the threads of
// the process alive now; cheap enough for every export.
uintptr_t ThreadToken();

// ---- Strings -------------------------------------------------------------
// Counted byte strings: SysAllocStringByteLen, SysStringByteLen and
// SysFreeString on Windows.
KorStr StrAlloc(const void *bytes, uint32_t length);
uint32_t StrLen(KorStr s);
void StrFree(KorStr s);
inline const uint8_t *StrBytes(KorStr s) { return reinterpret_cast<const uint8_t *>(s); }
inline uint8_t *StrMutableBytes(KorStr s) { return reinterpret_cast<uint8_t *>(s); }

}  // namespace kor::plat

// Called by the platform when the library is loaded into and unloaded from
// a process (implemented in src/api/attach.cc).
namespace kor {
void ProcessAttach();
void ProcessDetach();
}  // namespace kor

// Pieces shared by the POSIX implementation of the platform layer: the
// translation of errno values and the table behind file handles.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/platform.h"

namespace kor::plat::posix {

// What a failing call was doing, where errno alone does not decide the
// Windows number (EIO is a read fault or a write fault).
enum class ErrnoContext { kGeneral, kRead, kWrite };

uint32_t ErrorFromErrno(int err, ErrnoContext context = ErrnoContext::kGeneral);
// Sets the calling thread's error from errno and returns false, so failing
// paths can end with `return FailFromErrno();`.
bool FailFromErrno(ErrnoContext context = ErrnoContext::kGeneral);
bool Fail(uint32_t code);

// Access a handle was opened with, checked by the layer itself because the
// descriptor underneath is read-write wherever the permissions allow.
enum : uint8_t { kAccessRead = 1, kAccessWrite = 2 };
// What an open refuses to others.
enum : uint8_t { kDenyRead = 1, kDenyWrite = 2 };

struct HeldRange {
  uint32_t offset;
  uint32_t length;
};

struct FileEntry {
  int fd;           // -1 for a free slot
  uint8_t access;   // kAccess* bits of the handle
  int64_t position; // where the next read or write starts
  HeldRange *ranges;  // byte locks this handle holds (MemAlloc'd)
  uint32_t rangeCount;
  uint32_t rangeCapacity;
  // The file the descriptor names, taken at the first identity check: it
  // cannot change while the descriptor is open.
  bool identityKnown;
  dev_t device;
  ino_t inode;
};

// The entry of an open handle, locked for the caller, or nullptr with
// kErrInvalidHandle set. Each entry has a lock of its own, so calls on
// different handles (different threads' datasets) run side by side; every
// non-null result is paired with one ReleaseEntry.
FileEntry *AcquireEntry(FileHandle file);
void ReleaseEntry(FileEntry *entry);

// Enters a freshly opened descriptor in the table; kBadFile (descriptor
// closed, error set) when the table cannot grow.
FileHandle AddEntry(int fd, uint8_t access);
// Takes a handle out of the table and returns its descriptor, which the
// caller closes; -1 with kErrInvalidHandle when the handle is not open.
int RemoveEntry(FileHandle file);

// Announces an open's access and denials on the descriptor's reserved
// sharing bytes and checks them against every other open of the file.
// False with kErrSharingViolation when they conflict (nothing stays
// announced then), or with another error when the announcement fails.
bool AnnounceSharing(int fd, uint8_t access, uint8_t deny);

}  // namespace kor::plat::posix

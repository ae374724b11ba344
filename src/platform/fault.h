// Failure injection and write observation for the platform layer's
// primitives, used by the reliability tests.
//
// The controls are always compiled in and are inert until a test arms them:
// every primitive starts with one check of a single flag that is false in
// normal use. Once armed, the layer counts the calls of each kind and makes
// the chosen call of a kind fail the way the system would, with the given
// error number left for GetLastError. The observer is told of every change
// that reached a file (a write, a new length, a create, a delete, a rename), so that a
// test can take a copy of a dataset's files at each such instant.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kor::plat {

enum class FaultKind : uint8_t {
  kOpen,       // OpenFile
  kCreate,     // CreateFile
  kRead,       // ReadFile
  kWrite,      // WriteFile
  kSeek,       // SeekFile
  kSetLength,  // SetEndOfFile
  kDelete,     // DeleteFile
  kRename,     // RenameFile
  kFlush,      // FlushFile
  kFlushFolder,  // FlushFolderOf
  kLock,       // LockFile
  kUnlock,     // UnlockFile
  kAlloc,      // MemAlloc and MemRealloc
  kCount
};

// Starts counting calls (all counts back to 0) without making any fail.
void FaultWatch();
// Counts from 0 again and makes call number nth (from 1) of that kind fail
// with error. A persistent fault also fails every later call of the kind,
// as a full disk or a lost device does; otherwise only that one call fails.
void FaultArm(FaultKind kind, uint32_t nth, uint32_t error, bool persistent = false);
// Stops failing and counting; the counts stay readable until the next
// FaultWatch or FaultArm.
void FaultDisarm();
// Calls of a kind since the last FaultWatch or FaultArm.
uint32_t FaultCount(FaultKind kind);
// Calls that were made to fail since the last FaultWatch or FaultArm.
uint32_t FaultsInjected();

// What an observed change did to a file.
enum class FileChange : uint8_t { kWrite, kSetLength, kCreate, kDelete, kRename };
// Called after each successful change: with the handle for writes and new
// lengths, with the path for creates and deletes and the new name for
// renames (the other one is 0 or nullptr). One observer per process; nullptr removes it.
using FileChangeObserver = void (*)(void *context, FileChange change, FileHandle file,
                                    const char *path);
void SetFileChangeObserver(FileChangeObserver observer, void *context);

// ---- Used by the primitives --------------------------------------------------
namespace fault {
extern bool gActive;  // armed, counting or observing
bool Hit(FaultKind kind);
void Changed(FileChange change, FileHandle file, const char *path);
}  // namespace fault

// True when this call must fail; the error is then already set. One
// predictable branch when nothing is armed.
inline bool FaultInjected(FaultKind kind) {
  return __builtin_expect(fault::gActive, false) && fault::Hit(kind);
}
inline void FaultNoteChange(FileChange change, FileHandle file, const char *path) {
  if (__builtin_expect(fault::gActive, false)) fault::Changed(change, file, path);
}

}  // namespace kor::plat

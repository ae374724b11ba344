// The map lock ladder on the lock file, single-byte locks, and the
// process-wide lock settings read at attach.
#pragma once

#include <cstdint>

#include "files/files_state.h"
#include "format/status.h"
#include "korbase.h"
#include "platform/platform.h"

namespace kor {

// Process-wide, shared by every thread: written at attach (and by tests),
// read everywhere else.
struct LockSettings {
  plat::Setting<uint16_t> traceLocks = 0;
  plat::Setting<uint32_t> timeDelay = 0;
  plat::Setting<uint32_t> minDelay = 3;
  plat::Setting<uint32_t> lockTreeDepth = 2;
  plat::Setting<uint16_t> lockRetries = 8000;
  // SleepingLockWait: 1 (the default) waits for a ladder byte asleep and
  // ends the wait when the byte comes free; 0 polls the tick count for the
  // whole delay. Either way the attempts and their times are the same.
  plat::Setting<uint16_t> sleepingWait = 1;
};
extern LockSettings gLockSettings;
// The end of the calling thread's latest lock or unlock attempt. Each
// thread keeps its own: the ladder waits from its own last attempt, so the
// lock traffic of other threads never stretches a thread's wait.
extern thread_local uint32_t tLastLockTick;

enum : uint16_t {
  TRACE_RETRIES = 1,
  TRACE_MAP_LOCK = 2,
  TRACE_LOCK_STEPS = 4,
  TRACE_TIME = 8,
};

// Reads the five settings from the configuration file into gLockSettings,
// with their adjustments. Run at attach; tests run it again after pointing
// the platform at another file.
void LoadLockSettings();

// 0 or the low 16 bits of the system error; sets tLastLockTick either way.
enum class LockAction { kLock, kUnlock };
// Locks or unlocks bytes of the lock file: 0, or the low half of the
// platform's error (33 for a range held, 158 for one not held), which
// SetMapLock and ClearMapLock turn into their codes.
uint16_t LockRange(FileHandle file, uint32_t offset, uint32_t length, LockAction action);
Status SetMapLock(FilesState *files, uint32_t offset);
// Raised by each climb to and each release of a map lock (byte 0) by the
// calling thread: while it stands still, a map lock the thread held when it
// read it is held still, without a break. No two threads share a value.
uint64_t MapLockTurns();
Status ClearMapLock(FilesState *files, uint32_t offset);

// One lock byte held for a scope: the map lock (byte 0) unless another
// offset is named. Take climbs to it; the hold releases it when it goes, on
// every path, unless Release gave it back first (for the code, or to keep
// an order: a reader lets go before its write-back) or Keep handed it on to
// a longer-lived owner.
class MapLockHold {
 public:
  explicit MapLockHold(FilesState *files, uint32_t offset = 0)
      : files_(files), offset_(offset) {}
  ~MapLockHold() { (void)Release(); }
  MapLockHold(const MapLockHold &) = delete;
  MapLockHold &operator=(const MapLockHold &) = delete;

  // kOk once the byte is held, else SetMapLock's status.
  Status Take() {
    const Status status = SetMapLock(files_, offset_);
    held_ = Ok(status);
    return status;
  }
  // kOk, or ClearMapLock's status; nothing to do when not held.
  Status Release() {
    if (!held_) return Status::kOk;
    held_ = false;
    return ClearMapLock(files_, offset_);
  }
  void Keep() { held_ = false; }
  bool held() const { return held_; }

 private:
  FilesState *files_;
  uint32_t offset_;
  bool held_ = false;
};

}  // namespace kor

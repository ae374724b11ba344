// The map lock ladder on the lock file, single-byte locks, and the
// process-wide lock settings read at attach.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"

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
int16_t SetMapLock(DatasetControlBlock *block, uint32_t offset);
int16_t ClearMapLock(DatasetControlBlock *block, uint32_t offset);

}  // namespace kor

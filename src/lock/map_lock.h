// The map lock ladder on the lock file, single-byte locks, and the
// process-wide lock settings read at attach.
#pragma once

#include <cstdint>

#include "store/dataset.h"

namespace kor {

struct LockSettings {
  uint16_t traceLocks = 0;
  uint32_t timeDelay = 0;
  uint32_t minDelay = 3;
  uint32_t lockTreeDepth = 2;
  uint16_t lockRetries = 8000;
  // SleepingLockWait: 1 (the default) waits for a ladder byte asleep and
  // ends the wait when the byte comes free; 0 polls the tick count for the
  // whole delay. Either way the attempts and their times are the same.
  uint16_t sleepingWait = 1;
};
extern LockSettings gLockSettings;
extern uint32_t gLastLockTick;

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

// 0 or the low 16 bits of the system error; sets gLastLockTick either way.
uint16_t LockRange(FileHandle file, uint32_t offset, uint32_t length, int unlock);
int16_t SetMapLock(DatasetControlBlock *block, uint32_t offset);
int16_t ClearMapLock(DatasetControlBlock *block, uint32_t offset);

}  // namespace kor

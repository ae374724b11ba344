#include "files/map_lock.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "files/counters.h"
#include "files/trace.h"

namespace kor {

LockSettings gLockSettings;
thread_local uint32_t tLastLockTick = 0;

namespace {

// Each thread counts its turns from a base of its own, so that no two
// threads ever see the same value: a value noted by one thread never
// stands for a hold of the lock by another.
std::atomic<uint64_t> gTurnBases{0};
uint64_t NextTurnBase() { return (gTurnBases.fetch_add(1, std::memory_order_relaxed) + 1) << 40; }
thread_local uint64_t tMapLockTurns = NextTurnBase();

constexpr size_t TRACE_LINE = 120;
constexpr uint32_t MAX_TREE_DEPTH = 20;
constexpr uint32_t LOWER_RUNG_DELAY = 20;  // milliseconds between tries below the top

inline bool Tracing(uint16_t bit) { return (gLockSettings.traceLocks & bit) != 0; }

// Trace numbers are shown as signed 32-bit values whatever the width of
// long, so trace readers see the same text on every target.
inline long Signed32(uint32_t value) { return static_cast<long>(static_cast<int32_t>(value)); }

void TraceOffset(uint16_t bit, const char *format, uint32_t offset) {
  if (!Tracing(bit)) return;
  char line[TRACE_LINE];
  std::snprintf(line, sizeof line, format, Signed32(offset));
  WriteTrace(line);
}

void TraceRetry(uint32_t offset, uint16_t count) {
  if (!Tracing(TRACE_RETRIES)) return;
  char line[TRACE_LINE];
  std::snprintf(line, sizeof line, "          ** Retry @ %ld (%d) **\r\n", Signed32(offset),
                static_cast<int>(count));
  WriteTrace(line);
}

// Fifty dashes and a blank; with TRACE_TIME the local time and the tick
// count follow. The line end goes out in a call of its own.
void TraceHeader() {
  char line[TRACE_LINE];
  std::memset(line, '-', 50);
  line[50] = ' ';
  line[51] = 0;
  if (Tracing(TRACE_TIME)) {
    char time[9];
    plat::LocalTimeText(time);
    std::snprintf(line + 51, sizeof line - 51, "%.8s %010ld", time, Signed32(plat::TickCount()));
  }
  WriteTraceParts(line, "\r\n");
}

// The one place where a lock attempt's platform error becomes a status; an
// error without a code of its own is passed through as its number.
Status MapSetCode(uint16_t code) {
  switch (code) {
    case plat::kErrSuccess: return Status::kOk;
    case plat::kErrInvalidFunction: return Status::kDosError;
    case plat::kErrInvalidHandle: return Status::kBadDatasetNumber;
    case plat::kErrLockViolation: return Status::kBusy;
    case plat::kErrSharingBufferExceeded: return Status::kDosError;
    default: return StatusOf(static_cast<int16_t>(code));
  }
}

Status MapClearCode(uint16_t code) {
  return code == plat::kErrLockViolation ? Status::kNotFound : MapSetCode(code);
}

// Rung count as used by the ladder. The settings are adjusted when read;
// this keeps a depth set some other way from making a ladder of no rungs,
// which would report the lock as taken without taking it.
uint32_t TreeDepth() {
  uint32_t depth = gLockSettings.lockTreeDepth;
  if (depth > MAX_TREE_DEPTH) depth = MAX_TREE_DEPTH;
  return depth == 0 ? 2 : depth;
}

// Tries of byte 0 made one after the other, about a quarter of a
// millisecond's worth, before a waiter for it goes to sleep (see below).
constexpr int BYTE_ZERO_TRIES = 300;

// Tries byte 0 again and again for a short while: true once it is held.
// The waiter for byte 0 is the one process that holds the rung above it, so
// at most one process tries this way at a time. A change holds byte 0 for
// well under a millisecond; a waiter that slept would be woken by the kernel
// when the byte comes free, and on a virtual machine in particular that
// wake-up takes longer than a change itself, with every other process
// queued behind it. These tries count as part of the wait, like the sleep.
bool TakeByteZeroAtOnce(FileHandle file) {
  for (int i = 0; i < BYTE_ZERO_TRIES; ++i) {
    if (plat::LockFile(file, 0, 1)) return true;
    if (plat::GetLastError() != plat::kErrLockViolation) return false;
  }
  return false;
}

// Waits until delay milliseconds have passed since the calling thread's
// latest lock or unlock attempt. With the sleeping wait the thread sleeps
// on the byte itself meanwhile (after a short run of tries of byte 0, when
// tryAtOnce), and the wait ends early when it gets the byte: true then, and
// that counts as the next attempt, a successful one. Otherwise (and always
// with the polling wait) false, and the caller makes its next attempt.
bool WaitSinceLastAttempt(FileHandle file, uint32_t offset, uint32_t delay, bool tryAtOnce) {
  if (gLockSettings.sleepingWait != 0) {
    if (tryAtOnce && offset == 0 && TakeByteZeroAtOnce(file)) {
      tLastLockTick = plat::TickCount();
      return true;
    }
    for (;;) {
      const uint32_t elapsed = plat::TickCount() - tLastLockTick;
      if (elapsed >= delay) return false;
      if (plat::WaitLockFile(file, offset, 1, delay - elapsed)) {
        tLastLockTick = plat::TickCount();
        return true;
      }
      // Anything but a wait that timed out: poll for the rest.
      if (plat::GetLastError() != plat::kErrLockViolation) break;
    }
  }
  while (static_cast<uint32_t>(plat::TickCount() - tLastLockTick) < delay) {
  }
  return false;
}

// Climbs the ladder from byte D-1 down to byte 0, holding at most one
// upper rung while it tries the next. Returns the code of the last attempt.
// tryAtOnce: the lock file is on a local volume, where tries cost no more
// than a system call each.
uint16_t ClimbLadder(FileHandle file, bool tryAtOnce) {
  const uint16_t retries = gLockSettings.lockRetries;
  const uint16_t limit = retries == 0 ? 255 : retries;
  const uint32_t depth = TreeDepth();
  uint32_t delay = gLockSettings.timeDelay;
  uint16_t count = 0;
  uint32_t rung = depth;
  uint16_t code = 0;
  while (rung > 0) {
    code = LockRange(file, rung - 1, 1, LockAction::kLock);
    while (code != 0) {
      ++count;
      if (count > limit) {
        if (rung != depth) LockRange(file, rung, 1, LockAction::kUnlock);
        TraceOffset(TRACE_LOCK_STEPS, "  !!!!!   -- LOCK_FAILED @ %ld --   !!!!!\r\n", rung - 1);
        TraceRetry(rung - 1, count);
        return code;
      }
      // Only below the top rung: there one process waits, where on a
      // single rung every waiter would.
      const bool taken = delay != 0 && WaitSinceLastAttempt(file, rung - 1, delay, tryAtOnce && rung != depth);
      if (rung == depth) {
        delay >>= 1;
        if (delay < gLockSettings.minDelay) delay = gLockSettings.minDelay;
      }
      code = taken ? 0 : LockRange(file, rung - 1, 1, LockAction::kLock);
    }
    TraceOffset(TRACE_LOCK_STEPS, "          -- Set_Lock @ %ld --\r\n", rung - 1);
    if (rung != depth) {
      LockRange(file, rung, 1, LockAction::kUnlock);
      TraceOffset(TRACE_LOCK_STEPS, "          --  Un_Lock @ %ld --\r\n", rung);
    }
    if (count != 0) TraceRetry(rung - 1, count);
    delay = LOWER_RUNG_DELAY;
    count = 0;
    --rung;
  }
  return code;
}

}  // namespace

uint16_t LockRange(FileHandle file, uint32_t offset, uint32_t length, LockAction action) {
  bool done = action == LockAction::kUnlock ? plat::UnlockFile(file, offset, length)
                                            : plat::LockFile(file, offset, length);
  uint16_t code = done ? 0 : static_cast<uint16_t>(plat::GetLastError() & 0xFFFF);
  tLastLockTick = plat::TickCount();
  return code;
}

Status SetMapLock(FilesState *files, uint32_t offset) {
  if (files->lockSupport >= 3) return Status::kDosError;
  if (offset != 0) return MapSetCode(LockRange(files->lockFile, offset, 1, LockAction::kLock));
  if (gLockSettings.traceLocks != 0) TraceHeader();
  if (Tracing(TRACE_MAP_LOCK)) WriteTrace("[--Enter 'SET' Map Lock--]\r\n");
  uint16_t code = ClimbLadder(files->lockFile, OnLocalVolume(files));
  ++tMapLockTurns;
  if (Tracing(TRACE_MAP_LOCK)) WriteTrace("[--Exit   'Set' Map Lock--]\r\n");
  return MapSetCode(code);
}

uint64_t MapLockTurns() { return tMapLockTurns; }

Status ClearMapLock(FilesState *files, uint32_t offset) {
  if (files->lockSupport >= 3) return Status::kDosError;
  constexpr int UNLOCK_ATTEMPTS = 5;
  uint16_t code = 0;
  int attempt = 1;
  for (; attempt <= UNLOCK_ATTEMPTS; ++attempt) {
    code = LockRange(files->lockFile, offset, 1, LockAction::kUnlock);
    if (code == 0) break;
  }
  if (attempt > 1 && Tracing(TRACE_LOCK_STEPS)) {
    // The attempt that worked (2 to 5), or 6 when none did.
    char line[TRACE_LINE];
    std::snprintf(line, sizeof line, "  $$$$$ ULOCK FAIL RETRYS %d @ %ld $$$$$\r\n", attempt,
                  Signed32(offset));
    WriteTrace(line);
  }
  const Status mapped = MapClearCode(code);
  if (offset == 0) {
    ++tMapLockTurns;
    if (Tracing(TRACE_LOCK_STEPS)) WriteTrace("          --  Un_Lock @ 0 --\r\n");
    if (Tracing(TRACE_MAP_LOCK)) WriteTrace("[--    'CLEAR' Map Lock--]\r\n");
  }
  return mapped;
}

}  // namespace kor

#include <cstdio>

#include "api/open_table.h"
#include "files/group_cache.h"
#include "files/journal.h"
#include "files/map_lock.h"
#include "files/trace.h"
#include "platform/platform.h"

namespace kor {
namespace {

constexpr const char *SECTION = "Options";
constexpr uint32_t MAX_TREE_DEPTH = 20;

// Trace numbers are shown as signed 32-bit values whatever the width of
// long, so trace readers see the same text on every target.
inline long Signed32(uint32_t value) { return static_cast<long>(static_cast<int32_t>(value)); }

void TraceSettings() {
  char line[120];
  std::snprintf(line, sizeof line, "\r\nTree Depth = %d\r\n",
                static_cast<int>(gLockSettings.lockTreeDepth));
  WriteTrace(line);
  std::snprintf(line, sizeof line, "Retries    = %d\r\n",
                static_cast<int>(gLockSettings.lockRetries));
  WriteTrace(line);
  std::snprintf(line, sizeof line, "TimeDelay  = %ld\r\n", Signed32(gLockSettings.timeDelay));
  WriteTrace(line);
  std::snprintf(line, sizeof line, "MinDelay   = %ld\r\n", Signed32(gLockSettings.minDelay));
  WriteTrace(line);
  std::snprintf(line, sizeof line, "LockTime   = %ld\r\n", Signed32(tLastLockTick));
  WriteTrace(line);
}

}  // namespace

void LoadLockSettings() {
  LockSettings settings;
  // Read in this order; a missing file, section or key gives the default.
  settings.traceLocks = static_cast<uint16_t>(plat::ProfileInt(SECTION, "TraceLocks", 0));
  settings.timeDelay = plat::ProfileInt(SECTION, "TimeDelay", 0);
  settings.minDelay = plat::ProfileInt(SECTION, "MinDelay", 3);
  settings.lockTreeDepth = plat::ProfileInt(SECTION, "LockTreeDepth", 2);
  settings.lockRetries = static_cast<uint16_t>(plat::ProfileInt(SECTION, "LockRetries", 8000));
  settings.sleepingWait = static_cast<uint16_t>(plat::ProfileInt(SECTION, "SleepingLockWait", 1));
  if (settings.lockTreeDepth > MAX_TREE_DEPTH) settings.lockTreeDepth = MAX_TREE_DEPTH;
  if (settings.lockTreeDepth == 0) settings.lockTreeDepth = 2;
  gLockSettings = settings;
}

// Runs before the program's main: nothing here allocates except the trace
// writer, which drops its text when it cannot.
void ProcessAttach() {
  LoadLockSettings();
  LoadGroupCacheSetting();
  LoadJournalSettings();
  tLastLockTick = plat::TickCount();
  if (gLockSettings.traceLocks != 0) TraceSettings();
}

// Datasets the process left open are written back and closed; a failure
// has nobody to be reported to.
void ProcessDetach() { (void)CloseAllDatasets(); }

}  // namespace kor

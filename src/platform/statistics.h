// Counts of the system calls that the platform layer makes for the library's
// files, kept in a statistics build only (KORBASE_STATISTICS defined): the
// benchmark's build that reports calls per operation. In every other build
// the counting hooks are empty and cost nothing.
#pragma once

#include <cstdint>

namespace kor::plat {

struct CallStatistics {
  uint64_t reads = 0;   // read calls
  uint64_t writes = 0;  // write calls
  uint64_t locks = 0;   // byte-range lock and unlock calls, sharing claims included
  uint64_t other = 0;   // open, close, stat, truncate, delete, volume queries
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
};

// The counts since the process started; all zero outside a statistics build.
CallStatistics StatisticsSoFar();

namespace stats {
#ifdef KORBASE_STATISTICS
extern CallStatistics gCalls;
inline void Read(long bytes) {
  ++gCalls.reads;
  if (bytes > 0) gCalls.bytesRead += static_cast<uint64_t>(bytes);
}
inline void Wrote(long bytes) {
  ++gCalls.writes;
  if (bytes > 0) gCalls.bytesWritten += static_cast<uint64_t>(bytes);
}
inline void Lock() { ++gCalls.locks; }
inline void Other() { ++gCalls.other; }
#else
inline void Read(long) {}
inline void Wrote(long) {}
inline void Lock() {}
inline void Other() {}
#endif
}  // namespace stats

}  // namespace kor::plat

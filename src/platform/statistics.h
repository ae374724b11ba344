// Counts of the system calls that the platform layer makes for the library's
// files, kept in a statistics build only (KORBASE_STATISTICS defined): the
// benchmark's build that reports calls per operation. In every other build
// the counting hooks are empty and cost nothing.
#pragma once

#include <atomic>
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
// Counted from every thread of the process.
struct Counters {
  std::atomic<uint64_t> reads{0}, writes{0}, locks{0}, other{0}, bytesRead{0}, bytesWritten{0};
};
extern Counters gCalls;
inline void Count(std::atomic<uint64_t> &counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
inline void Read(long bytes) {
  Count(gCalls.reads);
  if (bytes > 0) Count(gCalls.bytesRead, static_cast<uint64_t>(bytes));
}
inline void Wrote(long bytes) {
  Count(gCalls.writes);
  if (bytes > 0) Count(gCalls.bytesWritten, static_cast<uint64_t>(bytes));
}
inline void Lock() { Count(gCalls.locks); }
inline void Other() { Count(gCalls.other); }
#else
inline void Read(long) {}
inline void Wrote(long) {}
inline void Lock() {}
inline void Other() {}
#endif
}  // namespace stats

}  // namespace kor::plat

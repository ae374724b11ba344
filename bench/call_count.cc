// The statistics build: the library compiled with KORBASE_STATISTICS, whose
// platform layer counts each system call it makes for the dataset's files.
// Everything else is the timing build's code.
#include "bench.h"
#include "platform/statistics.h"

namespace kbench {

bool CountingCalls() { return true; }

CallCounts CallsSoFar() {
  const kor::plat::CallStatistics s = kor::plat::StatisticsSoFar();
  CallCounts counts;
  counts.reads = s.reads;
  counts.writes = s.writes;
  counts.locks = s.locks;
  counts.other = s.other;
  counts.bytesRead = s.bytesRead;
  counts.bytesWritten = s.bytesWritten;
  return counts;
}

}  // namespace kbench

// The statistics build: the library compiled with KORBASE_STATISTICS, whose
// platform layer counts each system call it makes for the dataset's files.
// Everything else is the timing build's code.
#include "bench.h"

namespace kbench {

bool CountingCalls() { return true; }
CallCounts CallsSoFar() { return kor::plat::StatisticsSoFar(); }

}  // namespace kbench

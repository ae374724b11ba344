// The timing build counts nothing.
#include "bench.h"

namespace kbench {

bool CountingCalls() { return false; }
CallCounts CallsSoFar() { return {}; }

}  // namespace kbench

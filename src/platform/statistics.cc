/*
 * Defines the process-wide call counters and copies them into a plain struct on request.
 */
#include "platform/statistics.h"

namespace kor::plat {

#ifdef KORBASE_STATISTICS
namespace stats {
Counters gCalls;
}
CallStatistics StatisticsSoFar() {
  auto get = [](const std::atomic<uint64_t> &counter) {
    // Each load is atomic only by itself, so a snapshot may count a read whose bytes are not yet
    // added.
    return counter.load(std::memory_order_relaxed);
  };
  const stats::Counters &c = stats::gCalls;
  return {get(c.reads),  get(c.writes),    get(c.locks),
          get(c.other),  get(c.bytesRead), get(c.bytesWritten)};
}
#else
CallStatistics StatisticsSoFar() { return {}; }
#endif

}  // namespace kor::plat

#include "platform/statistics.h"

namespace kor::plat {

#ifdef KORBASE_STATISTICS
namespace stats {
CallStatistics gCalls;
}
CallStatistics StatisticsSoFar() { return stats::gCalls; }
#else
CallStatistics StatisticsSoFar() { return {}; }
#endif

}  // namespace kor::plat

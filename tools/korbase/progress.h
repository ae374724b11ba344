// A progress bar on the error stream, drawn only when that stream is a
// terminal, so that redirected output carries nothing extra.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korcli {

struct Progress {
  bool enabled = false;
  bool drawn = false;
  std::string label;
  std::string unit;    // what is counted: "records", "bytes", "slots"
  uint64_t total = 0;  // 0: unknown, a counter is shown instead of a bar
  uint64_t done = 0;
  // The count shown when the steps counted are not the units (a long
  // library operation is followed by the messages it dispatches): done
  // steps of total show as done * shownTotal / total units.
  uint64_t shownTotal = 0;
  std::chrono::steady_clock::time_point started{}, lastDraw{};
};

void ProgressStart(Progress &progress, const std::string &label, uint64_t total,
                   const std::string &unit, uint64_t shownTotal = 0);
void ProgressSet(Progress &progress, uint64_t done);
inline void ProgressAdvance(Progress &progress, uint64_t step = 1) {
  ProgressSet(progress, progress.done + step);
}
// Draws the bar at its last count, then clears its line.
void ProgressFinish(Progress &progress);

// The bar's text: "label [####......]  40% 400/1,000 records, 2,000/s, 0:01
// left" (without a total: "label 400 records, 2,000/s").
std::string ProgressText(const Progress &progress, double seconds);

// The messages a long library operation dispatches while it walks count
// steps: it dispatches one before each step that is not a multiple of 5
// (from first on).
uint64_t DispatchedSteps(uint64_t first, uint64_t count);

// Follows a long library operation (validation, rebuild), which runs one
// posted message at most of its steps: a posted callback advances the bar
// and posts itself again, and on an interrupt asks the operation to stop.
struct PumpWatch {
  Progress *progress = nullptr;
  void (*cancel)(void *context) = nullptr;  // called once after an interrupt
  void *cancelContext = nullptr;
  bool active = false;
  bool cancelled = false;
};
void PumpWatchStart(PumpWatch &watch);
void PumpWatchStop(PumpWatch &watch);

}  // namespace korcli

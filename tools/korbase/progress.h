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
  uint64_t total = 0;  // 0: unknown, a counter is shown instead of a bar
  uint64_t done = 0;
  std::chrono::steady_clock::time_point lastDraw{};
};

void ProgressStart(Progress &progress, const std::string &label, uint64_t total);
void ProgressSet(Progress &progress, uint64_t done);
inline void ProgressAdvance(Progress &progress, uint64_t step = 1) {
  ProgressSet(progress, progress.done + step);
}
// Clears the bar's line.
void ProgressFinish(Progress &progress);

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

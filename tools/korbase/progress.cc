#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "cli_common.h"
#include "korbase.h"

namespace korcli {
namespace {

constexpr int BAR_WIDTH = 30;

void Draw(Progress &p) {
  char line[160];
  if (p.total > 0) {
    uint64_t done = p.done > p.total ? p.total : p.done;
    int filled = static_cast<int>(done * BAR_WIDTH / p.total);
    char bar[BAR_WIDTH + 1];
    for (int i = 0; i < BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
    bar[BAR_WIDTH] = 0;
    std::snprintf(line, sizeof line, "\r%s [%s] %3d%% %llu/%llu", p.label.c_str(), bar,
                  static_cast<int>(done * 100 / p.total), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(p.total));
  } else {
    std::snprintf(line, sizeof line, "\r%s %llu", p.label.c_str(),
                  static_cast<unsigned long long>(p.done));
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  p.drawn = true;
  p.lastDraw = std::chrono::steady_clock::now();
}

// The single posted message; the watch it serves is global because a
// message can outlive the operation that posted it.
PumpWatch *gWatch = nullptr;
bool gQueued = false;

void OnPumped(void *) {
  gQueued = false;
  PumpWatch *watch = gWatch;
  if (watch == nullptr || !watch->active) return;
  if (watch->progress != nullptr) ProgressAdvance(*watch->progress);
  if (Interrupted() && !watch->cancelled && watch->cancel != nullptr) {
    watch->cancelled = true;
    watch->cancel(watch->cancelContext);
  }
  gQueued = true;
  KorPostMessage(OnPumped, nullptr);
}

}  // namespace

void ProgressStart(Progress &p, const std::string &label, uint64_t total) {
  p.enabled = isatty(2) != 0;
  p.drawn = false;
  p.label = label;
  p.total = total;
  p.done = 0;
  if (p.enabled) Draw(p);
}

void ProgressSet(Progress &p, uint64_t done) {
  p.done = done;
  if (!p.enabled) return;
  if (std::chrono::steady_clock::now() - p.lastDraw >= std::chrono::milliseconds(100)) Draw(p);
}

void ProgressFinish(Progress &p) {
  if (!p.enabled || !p.drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  p.drawn = false;
}

void PumpWatchStart(PumpWatch &watch) {
  watch.active = true;
  watch.cancelled = false;
  gWatch = &watch;
  // A message left queued by an earlier operation serves this one too.
  if (!gQueued) {
    gQueued = true;
    KorPostMessage(OnPumped, nullptr);
  }
}

void PumpWatchStop(PumpWatch &watch) {
  watch.active = false;
  if (gWatch == &watch) gWatch = nullptr;
}

}  // namespace korcli

#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli_common.h"
#include "korbase.h"

namespace korcli {
namespace {

constexpr int BAR_WIDTH = 30;

// 1234567 as "1,234,567".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Duration(double seconds) {
  uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(
        text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
        static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  return text;
}

void Draw(Progress &p) {
  auto now = std::chrono::steady_clock::now();
  std::string line = "\r" + ProgressText(p, std::chrono::duration<double>(now - p.started).count());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  p.drawn = true;
  p.lastDraw = now;
}

}  // namespace

std::string ProgressText(const Progress &p, double seconds) {
  uint64_t done = p.total > 0 && p.done > p.total ? p.total : p.done;
  uint64_t shown = done, shownTotal = p.total;
  if (p.total > 0 && p.shownTotal > 0) {
    shown = done * p.shownTotal / p.total;
    shownTotal = p.shownTotal;
  }
  std::string unit = p.unit.empty() ? "" : " " + p.unit;
  std::string text = p.label;
  if (p.total > 0) {
    std::string bar(BAR_WIDTH, '.');
    bar.replace(0, static_cast<size_t>(done * BAR_WIDTH / p.total),
                static_cast<size_t>(done * BAR_WIDTH / p.total), '#');
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(done * 100 / p.total));
    text += " [" + bar + "] " + percent + " " + Grouped(shown) + "/" + Grouped(shownTotal) + unit;
  } else {
    text += " " + Grouped(shown) + unit;
  }
  // The rate and the time left once there is something to tell them by.
  if (seconds >= 0.05 && done > 0) {
    double rate = static_cast<double>(shown) / seconds;
    text += ", " + Grouped(static_cast<uint64_t>(rate + 0.5)) + "/s";
    if (p.total > 0 && done < p.total)
      text += ", " +
              Duration(seconds * static_cast<double>(p.total - done) / static_cast<double>(done)) +
              " left";
  }
  return text;
}

uint64_t DispatchedSteps(uint64_t first, uint64_t count) {
  if (count == 0) return 0;
  uint64_t last = first + count - 1;
  // Multiples of 5 from 0 to last, less those before first.
  uint64_t fives = last / 5 + 1 - (first == 0 ? 0 : (first - 1) / 5 + 1);
  return count - fives;
}

namespace {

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

void ProgressStart(Progress &p, const std::string &label, uint64_t total, const std::string &unit,
                   uint64_t shownTotal) {
  p.enabled = isatty(2) != 0;
  p.drawn = false;
  p.label = label;
  p.unit = unit;
  p.total = total;
  p.shownTotal = shownTotal;
  p.done = 0;
  p.started = std::chrono::steady_clock::now();
  if (p.enabled) Draw(p);
}

void ProgressSet(Progress &p, uint64_t done) {
  p.done = done;
  if (!p.enabled) return;
  if (std::chrono::steady_clock::now() - p.lastDraw >= std::chrono::milliseconds(100)) Draw(p);
}

void ProgressFinish(Progress &p) {
  if (!p.enabled || !p.drawn) return;
  Draw(p);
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

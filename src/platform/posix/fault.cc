// The injection controls behind platform/fault.h. Process-wide and not
// guarded: a test arms them from the one thread that drives the library.
#include "platform/fault.h"

namespace kor::plat {

namespace {

constexpr int KINDS = static_cast<int>(FaultKind::kCount);

struct Armed {
  uint32_t nth;  // 0: this kind is not armed
  uint32_t error;
  bool persistent;
};

bool gCounting = false;
uint32_t gCounts[KINDS] = {};
Armed gArmed[KINDS] = {};
uint32_t gInjected = 0;
FileChangeObserver gObserver = nullptr;
void *gObserverContext = nullptr;
// An observer that itself causes changes is not called again for them.
bool gInObserver = false;

void UpdateActive() { fault::gActive = gCounting || gObserver != nullptr; }

void ClearCounts() {
  for (uint32_t &count : gCounts) count = 0;
  gInjected = 0;
}

}  // namespace

namespace fault {

bool gActive = false;

bool Hit(FaultKind kind) {
  if (!gCounting) return false;
  const int k = static_cast<int>(kind);
  const uint32_t call = ++gCounts[k];
  const Armed &armed = gArmed[k];
  if (armed.nth == 0) return false;
  if (call != armed.nth && !(armed.persistent && call > armed.nth)) return false;
  ++gInjected;
  SetLastError(armed.error);
  return true;
}

void Changed(FileChange change, FileHandle file, const char *path) {
  if (gObserver == nullptr || gInObserver) return;
  gInObserver = true;
  gObserver(gObserverContext, change, file, path);
  gInObserver = false;
}

}  // namespace fault

void FaultWatch() {
  for (Armed &armed : gArmed) armed = Armed{};
  ClearCounts();
  gCounting = true;
  UpdateActive();
}

void FaultArm(FaultKind kind, uint32_t nth, uint32_t error, bool persistent) {
  FaultWatch();
  if (kind < FaultKind::kCount) gArmed[static_cast<int>(kind)] = Armed{nth, error, persistent};
}

void FaultDisarm() {
  for (Armed &armed : gArmed) armed = Armed{};
  gCounting = false;
  UpdateActive();
}

uint32_t FaultCount(FaultKind kind) {
  return kind < FaultKind::kCount ? gCounts[static_cast<int>(kind)] : 0;
}

uint32_t FaultsInjected() { return gInjected; }

void SetFileChangeObserver(FileChangeObserver observer, void *context) {
  gObserver = observer;
  gObserverContext = context;
  UpdateActive();
}

}  // namespace kor::plat

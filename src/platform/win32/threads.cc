// Critical sections for the library's process-wide state, and the thread
// token.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Mutex::system));
static_assert(alignof(CRITICAL_SECTION) <= 8);

namespace {

enum : uint32_t { kNotMade = 0, kBeingMade = 1, kReady = 2 };

CRITICAL_SECTION *SystemOf(Mutex *mutex) {
  return reinterpret_cast<CRITICAL_SECTION *>(mutex->system);
}

// A critical section cannot be made by a constant initialiser: it is made at
// the first Lock, once; a thread that finds another making it waits the few
// instructions that takes.
void Ready(Mutex *mutex) {
  if (mutex->state.load(std::memory_order_acquire) == kReady) return;
  uint32_t expected = kNotMade;
  if (mutex->state.compare_exchange_strong(expected, kBeingMade, std::memory_order_acquire)) {
    ::InitializeCriticalSection(SystemOf(mutex));
    mutex->state.store(kReady, std::memory_order_release);
    return;
  }
  while (mutex->state.load(std::memory_order_acquire) != kReady) ::SwitchToThread();
}

}  // namespace

void LockMutex(Mutex *mutex) {
  Ready(mutex);
  ::EnterCriticalSection(SystemOf(mutex));
}

void UnlockMutex(Mutex *mutex) { ::LeaveCriticalSection(SystemOf(mutex)); }

uintptr_t ThreadToken() { return static_cast<uintptr_t>(::GetCurrentThreadId()); }

}  // namespace kor::plat

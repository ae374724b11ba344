// Mutexes for the library's process-wide state, and the thread token.
#include <pthread.h>
#include <sched.h>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex::system));
static_assert(alignof(pthread_mutex_t) <= 8);

namespace {

enum : uint32_t { kNotMade = 0, kBeingMade = 1, kReady = 2 };

// Every Mutex made so far, so that a fork can take them all first. The
// library has a handful of them, each of static storage; the list only
// grows.
constexpr int kMaxMutexes = 32;
pthread_mutex_t gListMutex = PTHREAD_MUTEX_INITIALIZER;
Mutex *gMutexes[kMaxMutexes];
int gMutexCount = 0;
pthread_once_t gForkHooks = PTHREAD_ONCE_INIT;

pthread_mutex_t *SystemOf(Mutex *mutex) {
  return reinterpret_cast<pthread_mutex_t *>(mutex->system);
}

// A child made by fork has only the forking thread: a Mutex held by any
// other thread at that moment would stay held in the child for ever. So the
// forking thread takes every Mutex first (none is held while another is
// taken, so the order cannot deadlock) and both sides release them after.
void BeforeFork() {
  pthread_mutex_lock(&gListMutex);
  for (int i = 0; i < gMutexCount; ++i) pthread_mutex_lock(SystemOf(gMutexes[i]));
}
void AfterFork() {
  for (int i = gMutexCount - 1; i >= 0; --i) pthread_mutex_unlock(SystemOf(gMutexes[i]));
  pthread_mutex_unlock(&gListMutex);
}
void RegisterForkHooks() { pthread_atfork(BeforeFork, AfterFork, AfterFork); }

// Makes the system mutex once; a thread that finds another making it waits
// the few instructions that takes.
void Ready(Mutex *mutex) {
  if (mutex->state.load(std::memory_order_acquire) == kReady) return;
  uint32_t expected = kNotMade;
  if (mutex->state.compare_exchange_strong(expected, kBeingMade, std::memory_order_acquire)) {
    pthread_once(&gForkHooks, RegisterForkHooks);
    pthread_mutex_init(SystemOf(mutex), nullptr);
    // Listed before it is ready: a fork from here on takes it too. Beyond
    // the list's room a Mutex still works; a fork just does not wait for it.
    pthread_mutex_lock(&gListMutex);
    if (gMutexCount < kMaxMutexes) gMutexes[gMutexCount++] = mutex;
    pthread_mutex_unlock(&gListMutex);
    mutex->state.store(kReady, std::memory_order_release);
    return;
  }
  while (mutex->state.load(std::memory_order_acquire) != kReady) sched_yield();
}

}  // namespace

void LockMutex(Mutex *mutex) {
  Ready(mutex);
  pthread_mutex_lock(SystemOf(mutex));
}

void UnlockMutex(Mutex *mutex) { pthread_mutex_unlock(SystemOf(mutex)); }

uintptr_t ThreadToken() { return static_cast<uintptr_t>(pthread_self()); }

}  // namespace kor::plat

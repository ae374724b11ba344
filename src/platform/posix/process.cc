// The process: its identity, its clock, and the hooks that run when the
// library is loaded into it and unloaded from it.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

uint32_t TickCount() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps every 49.7 days, as the tick count does
}

namespace {
// Every export asks for the token, and getpid is a system call each time:
// the id is kept, and forgotten in a forked child, which has its own.
std::atomic<pid_t> gProcessId{0};
pthread_once_t gForkWatch = PTHREAD_ONCE_INIT;
void ForgetProcessId() { gProcessId.store(0, std::memory_order_relaxed); }
void WatchForks() { pthread_atfork(nullptr, nullptr, ForgetProcessId); }
}  // namespace

uint32_t ProcessToken() {
  pthread_once(&gForkWatch, WatchForks);
  pid_t id = gProcessId.load(std::memory_order_relaxed);
  if (id == 0) {
    id = getpid();
    gProcessId.store(id, std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(id);
}

namespace {
void TwoDigits(char *out, int value) {
  unsigned v = static_cast<unsigned>(value) % 100u;
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

void LocalTimeText(char out[9]) {
  time_t now = time(nullptr);
  struct tm parts {};
  if (localtime_r(&now, &parts) == nullptr) parts = tm{};
  TwoDigits(out, parts.tm_hour);
  out[2] = ':';
  TwoDigits(out + 3, parts.tm_min);
  out[5] = ':';
  TwoDigits(out + 6, parts.tm_sec);
  out[8] = 0;
}

namespace {

// These live beside the process token because every use of a dataset needs
// that token: so the hooks come along whenever the library is linked in,
// whether as the shared library or statically into a program.
__attribute__((constructor)) void LibraryLoaded() { ProcessAttach(); }
__attribute__((destructor)) void LibraryUnloaded() { ProcessDetach(); }

}  // namespace

}  // namespace kor::plat

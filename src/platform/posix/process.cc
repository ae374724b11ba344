// The process: its identity, its clock, and the hooks that run when the
// library is loaded into it and unloaded from it.
#include <time.h>
#include <unistd.h>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

uint32_t TickCount() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps every 49.7 days, as the tick count does
}

uint32_t ProcessToken() { return static_cast<uint32_t>(getpid()); }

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

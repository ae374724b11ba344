// The process: its identity, its clock, and the loader's notifications
// when the library is loaded into it and unloaded from it.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

uint32_t TickCount() { return ::GetTickCount(); }

// The current-process pseudo-handle: the same value in every process, which
// is enough because each process has its own table of open datasets.
uint32_t ProcessToken() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(::GetCurrentProcess()));
}

namespace {
void TwoDigits(char *out, unsigned value) {
  value %= 100u;
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}
}  // namespace

void LocalTimeText(char out[9]) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  TwoDigits(out, now.wHour);
  out[2] = ':';
  TwoDigits(out + 3, now.wMinute);
  out[5] = ':';
  TwoDigits(out + 6, now.wSecond);
  out[8] = 0;
}

}  // namespace kor::plat

// Threads come and go without the library's notice; only the process
// attach and detach matter. The detach also runs when the process ends
// with datasets open, so that their buffers reach the files.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      ::DisableThreadLibraryCalls(instance);
      kor::ProcessAttach();
      break;
    case DLL_PROCESS_DETACH:
      kor::ProcessDetach();
      break;
    default:
      break;
  }
  return TRUE;
}

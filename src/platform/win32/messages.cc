// One message at a time from the calling thread's queue, for the long
// operations that keep the caller's windows alive while they run.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

namespace {

using Callback = void (*)(void *context);

// Callbacks travel as thread messages of the library's own registered
// message, the callback in wParam and its context in lParam.
UINT CallbackMessage() {
  static const UINT id = ::RegisterWindowMessageA("KorbasePostedCallback");
  return id;
}

}  // namespace

bool DispatchOneMessage() {
  MSG msg;
  if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    // The quit request belongs to the caller's own message loop: it is put
    // back for that loop to see, not swallowed here.
    ::PostQuitMessage(static_cast<int>(msg.wParam));
    return false;
  }
  if (msg.hwnd == nullptr && msg.message == CallbackMessage() && msg.wParam != 0) {
    reinterpret_cast<Callback>(msg.wParam)(reinterpret_cast<void *>(msg.lParam));
    return true;
  }
  ::TranslateMessage(&msg);
  ::DispatchMessageA(&msg);
  return true;
}

// A message that cannot be posted (a full queue) is lost, as any posted
// message is then.
void PostCallback(void (*callback)(void *context), void *context) {
  if (callback == nullptr) return;
  MSG msg;
  // Makes sure the thread has a message queue to post to.
  ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  ::PostThreadMessageA(::GetCurrentThreadId(), CallbackMessage(),
                       reinterpret_cast<WPARAM>(callback), reinterpret_cast<LPARAM>(context));
}

}  // namespace kor::plat

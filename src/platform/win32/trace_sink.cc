// The lock trace goes to the edit control of a debugging window of class
// "DBWIN", when one runs; the first child whose class name contains "edit"
// receives the text. The window usually belongs to another process, so
// every message is sent with a timeout: a debugging window that hangs must
// not hang the locking code that traces into it.
#include <cstring>

#include "platform/win32/win32_internal.h"

namespace kor::plat {

namespace {

HWND gTraceWindow = nullptr;

constexpr UINT kSendTimeoutMs = 2000;
constexpr int kClassNameChars = 120;

LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  if (!::SendMessageTimeoutA(gTraceWindow, message, wParam, lParam, SMTO_ABORTIFHUNG,
                             kSendTimeoutMs, &result)) {
    return 0;
  }
  return static_cast<LRESULT>(result);
}

bool IsEditClass(HWND window) {
  char name[kClassNameChars + 1] = {};
  int length = ::GetClassNameA(window, name, sizeof name);
  if (length <= 0) return false;
  for (int i = 0; i < length; ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  return std::strstr(name, "edit") != nullptr;
}

HWND FindEditChild(HWND top) {
  for (HWND child = ::GetWindow(top, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (IsEditClass(child)) return child;
  }
  return nullptr;
}

}  // namespace

bool FindTraceSink() {
  if (gTraceWindow != nullptr && ::IsWindow(gTraceWindow)) return true;
  gTraceWindow = nullptr;
  HWND top = ::FindWindowA("DBWIN", nullptr);
  if (top == nullptr) return false;
  gTraceWindow = FindEditChild(top);
  return gTraceWindow != nullptr;
}

uint32_t TraceSinkLength() {
  if (gTraceWindow == nullptr) return 0;
  LRESULT length = Send(WM_GETTEXTLENGTH, 0, 0);
  return length > 0 ? static_cast<uint32_t>(length) : 0;
}

uint32_t TraceSinkRead(char *buffer, uint32_t capacity) {
  if (gTraceWindow == nullptr || buffer == nullptr || capacity == 0) return 0;
  LRESULT copied = Send(WM_GETTEXT, capacity, reinterpret_cast<LPARAM>(buffer));
  if (copied <= 0) return 0;
  // The control copies at most capacity - 1 characters and a zero byte.
  return static_cast<uint32_t>(copied) < capacity ? static_cast<uint32_t>(copied) : capacity - 1;
}

void TraceSinkReplace(const char *text, uint32_t length) {
  if (gTraceWindow == nullptr) return;
  if (text == nullptr) length = 0;
  // The control takes a zero-ended text; the caller's need not be.
  auto *copy = static_cast<char *>(MemAlloc(static_cast<size_t>(length) + 1, false));
  if (copy == nullptr) return;  // the text is dropped, as any trace failure
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = 0;
  Send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy));
  Send(EM_SETSEL, length, length);
  Send(EM_SCROLLCARET, 0, 0);
  Send(EM_SETMODIFY, 1, 0);
  MemFree(copy);
}

}  // namespace kor::plat

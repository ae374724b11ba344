// The settings read from korbase.ini at attach, and the lock trace reaching
// the edit control of a window of class "DBWIN", in this process or in
// another one (the usual case: a debugging window of its own).
#include <cstring>

#include "win_support.h"

using namespace wintest;

namespace {

const char kHeader[] = "-------------------------------------------------- ";

// Set in the process that only shows a debugging window: closing the
// window ends that process's message loop.
bool gQuitOnDestroy = false;

LRESULT CALLBACK DebugWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY && gQuitOnDestroy) PostQuitMessage(0);
  return DefWindowProcA(window, message, wParam, lParam);
}

// A debugging window: class "DBWIN", a static child first (which the
// library must pass over), then the edit control that takes the text.
struct DebugWindow {
  HWND top = nullptr;
  HWND edit = nullptr;
  DebugWindow() {
    WNDCLASSA windowClass;
    std::memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = DebugWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "DBWIN";
    RegisterClassA(&windowClass);
    top = CreateWindowA("DBWIN", "debug", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                        windowClass.hInstance, nullptr);
    CreateWindowA("STATIC", "label", WS_CHILD, 0, 0, 100, 20, top, nullptr, windowClass.hInstance,
                  nullptr);
    edit = CreateWindowA("EDIT", "", WS_CHILD | ES_MULTILINE, 0, 20, 400, 280, top, nullptr,
                         windowClass.hInstance, nullptr);
    SendMessageA(edit, EM_SETLIMITTEXT, 0, 0);
  }
  ~DebugWindow() {
    if (top != nullptr) DestroyWindow(top);
  }
};

std::string TextOf(HWND edit) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "";
  std::string text(length + 1, '\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]),
                      SMTO_ABORTIFHUNG, 5000, &copied);
  text.resize(copied);
  return text;
}

void SetText(HWND edit, const std::string &text) {
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                      5000, &ignored);
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

bool EndsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The attach lines for the settings the tests write.
void CheckAttachLines(const std::string &text) {
  const std::string start =
      "\r\nTree Depth = 20\r\nRetries    = 4464\r\nTimeDelay  = 5\r\nMinDelay   = 1\r\nLockTime   = ";
  CHECK_BYTES(text.substr(0, start.size()), start);
  if (text.size() < start.size()) return;
  size_t digits = start.size();
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  CHECK(digits > start.size());
  CHECK_BYTES(text.substr(digits), "\r\n");
}

// Creates a shared dataset in folder and stores one record, which takes
// and releases the map lock.
void PutOneRecord(const TempFolder &folder, KorHandle *h, const char *key) {
  std::string base = folder.File("traced");
  if (*h == 0) {
    CHECK_EQ(CreateTextDataset(base), KOR_OK);
    CHECK_EQ(OpenDataset(base, MODE_SHARED_UPDATE, h), KOR_OK);
  }
  CHECK_EQ(PutText(h, key, "text"), KOR_OK);
}

}  // namespace

WIN_TEST(SettingsAndLockTraceReachTheDebugWindow) {
  UnloadKorbase();
  DebugWindow window;
  CHECK(window.edit != nullptr);
  {
    Settings settings(
        "TraceLocks=7\r\nLockTreeDepth=1000\r\nLockRetries=70000\r\nTimeDelay=5\r\nMinDelay=1\r\n");
    CHECK(LoadKorbase());
    CheckAttachLines(TextOf(window.edit));

    TempFolder folder;
    KorHandle h = 0;
    PutOneRecord(folder, &h, "A");
    SetText(window.edit, "");
    PutOneRecord(folder, &h, "B");
    std::string text = TextOf(window.edit);
    CHECK_BYTES(text.substr(0, sizeof kHeader - 1 + 2), std::string(kHeader) + "\r\n");
    // Twenty rungs, climbed from byte 19 down to the map lock at byte 0.
    for (const char *line :
         {"[--Enter 'SET' Map Lock--]\r\n", "          -- Set_Lock @ 19 --\r\n",
          "          -- Set_Lock @ 0 --\r\n", "          --  Un_Lock @ 1 --\r\n",
          "[--Exit   'Set' Map Lock--]\r\n", "          --  Un_Lock @ 0 --\r\n"}) {
      CHECK_EQ_NOTE(Contains(text, line), 1, line);
    }
    CHECK(EndsWith(text, "[--    'CLEAR' Map Lock--]\r\n"));

    // The window keeps the last 16384 characters of the combined text.
    std::string earlier;
    while (earlier.size() < 16380) earlier += "earlier trace text, one line of it\r\n";
    SetText(window.edit, earlier.substr(0, 16380));
    PutOneRecord(folder, &h, "C");
    text = TextOf(window.edit);
    CHECK_EQ(text.size(), 16384);
    CHECK(EndsWith(text, "[--    'CLEAR' Map Lock--]\r\n"));
    CHECK_EQ(gKor.KorClose(&h), KOR_OK);
  }
}

WIN_TEST(LockTraceReachesADebugWindowOfAnotherProcess) {
  UnloadKorbase();
  char eventName[64];
  std::snprintf(eventName, sizeof eventName, "KorbaseDbwinReady%lu", GetCurrentProcessId());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName);
  HANDLE owner = StartSelf(std::string("--dbwin ") + eventName, nullptr, nullptr);
  CHECK(owner != nullptr);
  CHECK_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
  HWND top = FindWindowA("DBWIN", nullptr);
  HWND edit = FindWindowExA(top, nullptr, "EDIT", nullptr);
  CHECK(edit != nullptr);
  DWORD ownerId = 0;
  GetWindowThreadProcessId(top, &ownerId);
  CHECK(ownerId != GetCurrentProcessId());
  {
    Settings settings(
        "TraceLocks=2\r\nLockTreeDepth=21\r\nLockRetries=70000\r\nTimeDelay=5\r\nMinDelay=1\r\n");
    CHECK(LoadKorbase());
    CheckAttachLines(TextOf(edit));
    TempFolder folder;
    KorHandle h = 0;
    PutOneRecord(folder, &h, "A");
    std::string text = TextOf(edit);
    CHECK(Contains(text, "[--Enter 'SET' Map Lock--]\r\n[--Exit   'Set' Map Lock--]\r\n"));
    CHECK(!Contains(text, "Set_Lock"));  // lock steps were not asked for

    // When the window goes away the trace is dropped and locking goes on.
    PostMessageA(top, WM_CLOSE, 0, 0);
    CHECK_EQ(WaitForSingleObject(owner, 20000), WAIT_OBJECT_0);
    PutOneRecord(folder, &h, "B");
    CHECK_EQ(gKor.KorClose(&h), KOR_OK);
  }
  CloseHandle(owner);
  CloseHandle(ready);
}

namespace wintest {

// The other process's side: a debugging window that runs until closed.
int DebugWindowMain(const char *eventName) {
  gQuitOnDestroy = true;
  DebugWindow window;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
  if (ready != nullptr) SetEvent(ready);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  window.top = nullptr;  // destroyed already
  return 0;
}

}  // namespace wintest

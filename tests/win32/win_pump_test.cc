// KorMovePtr dispatches the caller's real window messages while it runs:
// a window procedure that calls KorCancel or KorClose stops it, and the
// guarded exports refuse to work on the busy dataset meanwhile.
#include <cstring>

#include "win_support.h"

using namespace wintest;

namespace {

constexpr UINT kCancelMessage = WM_APP + 1;
constexpr UINT kCloseMessage = WM_APP + 2;

struct PumpState {
  KorHandle handle = 0;
  int calls = 0;
  int16_t requestCode = -1;  // KorCancel's or KorClose's
  int16_t getCode = -1;      // a KorGet on the same dataset meanwhile
  int16_t flushCode = -1;
};
PumpState gPump;

LRESULT CALLBACK PumpWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCancelMessage || message == kCloseMessage) {
    ++gPump.calls;
    Bstr key("K001"), found, primary, record;
    int16_t keyNumber = 0, options = GET_FIND | RETURN_PACKED;
    gPump.getCode = gKor.KorGet(&gPump.handle, &keyNumber, &options, &key, &found, &primary, &record);
    gPump.flushCode = gKor.KorFlush(&gPump.handle);
    gPump.requestCode = message == kCancelMessage ? gKor.KorCancel(&gPump.handle)
                                                  : gKor.KorClose(&gPump.handle);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

HWND PumpWindow() {
  static HWND window = nullptr;
  if (window != nullptr) return window;
  WNDCLASSA windowClass;
  std::memset(&windowClass, 0, sizeof windowClass);
  windowClass.lpfnWndProc = PumpWindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "KorbaseTestPump";
  RegisterClassA(&windowClass);
  window = CreateWindowA("KorbaseTestPump", "pump", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                         nullptr, windowClass.hInstance, nullptr);
  return window;
}

void DrainMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// A dataset of 60 records K000 to K059, open in the given mode, with
// primary key 0 before its first entry.
struct MoveFixture {
  TempFolder folder;
  std::string base = folder.File("moves");
  MoveFixture(int16_t mode) {
    gPump = PumpState();
    CHECK_EQ(CreateTextDataset(base), KOR_OK);
    CHECK_EQ(OpenDataset(base, mode, &gPump.handle), KOR_OK);
    for (int i = 0; i < 60; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "K%03d", i);
      CHECK_EQ(PutText(&gPump.handle, key, "record"), KOR_OK);
    }
    int16_t keyNumber = 0;
    CHECK_EQ(gKor.KorBOF(&gPump.handle, &keyNumber), KOR_OK);
    DrainMessages();
  }
  ~MoveFixture() {
    DrainMessages();
    if (gPump.handle != 0) gKor.KorClose(&gPump.handle);
  }
  int16_t Move(int32_t count, int16_t messageOption) {
    int16_t keyNumber = 0;
    return gKor.KorMovePtr(&gPump.handle, &keyNumber, &count, &messageOption);
  }
  std::string NextKey() {
    Bstr key, found, primary, record;
    int16_t keyNumber = 0, options = GET_NEXT | RETURN_PACKED;
    int16_t code = gKor.KorGet(&gPump.handle, &keyNumber, &options, &key, &found, &primary, &record);
    return code == KOR_OK ? primary.bytes() : CodeName(code);
  }
};

}  // namespace

WIN_TEST(WindowMessageCancelsARunningMove) {
  for (int16_t mode : {MODE_EXCLUSIVE, MODE_SHARED_UPDATE}) {
    MoveFixture f(mode);
    CHECK(PostMessageA(PumpWindow(), kCancelMessage, 0, 0));
    CHECK_EQ(f.Move(1000, 0), KOR_INTERUPTED);
    CHECK_EQ(gPump.calls, 1);
    CHECK_EQ(gPump.requestCode, KOR_OK);
    CHECK_EQ(gPump.getCode, KOR_BUSY);
    CHECK_EQ(gPump.flushCode, KOR_BUSY);
    // The message was dispatched at the first check, after the first step.
    CHECK_BYTES(f.NextKey(), "K001");
    // Nothing runs now: a cancel finds no move.
    CHECK_EQ(gKor.KorCancel(&gPump.handle), KOR_NOT_FOUND);
  }
}

WIN_TEST(MoveWithMessageOptionOneLeavesMessagesQueued) {
  MoveFixture f(MODE_EXCLUSIVE);
  CHECK(PostMessageA(PumpWindow(), kCancelMessage, 0, 0));
  CHECK_EQ(f.Move(1000, 1), KOR_NOT_FOUND);  // ran off the end of 60 entries
  CHECK_EQ(gPump.calls, 0);
  DrainMessages();
  CHECK_EQ(gPump.calls, 1);
  CHECK_EQ(gPump.requestCode, KOR_NOT_FOUND);  // no move was running any more
  CHECK_EQ(gPump.getCode, KOR_OK);
  int16_t keyNumber = 0;
  CHECK_EQ(gKor.KorBOF(&gPump.handle, &keyNumber), KOR_OK);
  CHECK_EQ(f.Move(10, 0), KOR_OK);
  CHECK_BYTES(f.NextKey(), "K010");
}

WIN_TEST(WindowMessageClosesTheDatasetUnderAMove) {
  MoveFixture f(MODE_SHARED_UPDATE);
  CHECK(PostMessageA(PumpWindow(), kCloseMessage, 0, 0));
  CHECK_EQ(f.Move(1000, 0), KOR_INTERUPTED);
  CHECK_EQ(gPump.requestCode, KOR_OK);
  CHECK_BYTES(f.NextKey(), "KOR_BAD_DATASET_NUMBER");
  gPump.handle = 0;
  // It was closed properly: it opens exclusively again, records intact.
  KorHandle again = 0;
  CHECK_EQ(OpenDataset(f.base, MODE_EXCLUSIVE, &again), KOR_OK);
  std::string text;
  CHECK_EQ(GetText(&again, "K059", &text), KOR_OK);
  CHECK_BYTES(text, "record");
  CHECK_EQ(gKor.KorClose(&again), KOR_OK);
}

WIN_TEST(MoveLeavesTheCallersQuitRequestQueued) {
  MoveFixture f(MODE_EXCLUSIVE);
  PostQuitMessage(7);
  CHECK_EQ(f.Move(100, 0), KOR_NOT_FOUND);
  MSG msg = {};
  CHECK(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  CHECK_EQ(msg.message, WM_QUIT);
  CHECK_EQ(msg.wParam, 7);
}

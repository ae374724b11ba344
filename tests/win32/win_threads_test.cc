// korbase.dll called from several threads of one Windows process at once,
// each with handles of its own: on datasets of their own, together on one
// dataset, a handle that another thread is using, and cancels that belong
// to their own thread. The threads only count what went wrong; the checks
// run on the main thread once they are done.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win_support.h"

using namespace wintest;

namespace {

// Runs body(i, context) on n threads at once and waits for all of them.
struct ThreadStart {
  void (*body)(int, void *);
  void *context;
  int index;
  HANDLE go;
};

DWORD WINAPI ThreadMain(LPVOID parameter) {
  auto *start = static_cast<ThreadStart *>(parameter);
  WaitForSingleObject(start->go, INFINITE);
  start->body(start->index, start->context);
  return 0;
}

void RunThreads(int n, void (*body)(int, void *), void *context) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<ThreadStart> starts(static_cast<size_t>(n));
  std::vector<HANDLE> threads;
  for (int i = 0; i < n; ++i) {
    starts[static_cast<size_t>(i)] = {body, context, i, go};
    threads.push_back(CreateThread(nullptr, 0, ThreadMain, &starts[static_cast<size_t>(i)], 0, nullptr));
  }
  SetEvent(go);
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  CloseHandle(go);
}

std::string Name(const char *form, int i) {
  char text[32];
  std::snprintf(text, sizeof text, form, i);
  return text;
}

// A posted callback, as the library's pump runs it: a thread message of the
// library's registered message, the function in wParam and its argument in
// lParam.
void PostToThisThread(void (*callback)(void *), void *context) {
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread has a queue
  PostThreadMessageA(GetCurrentThreadId(), RegisterWindowMessageA("KorbasePostedCallback"),
                     reinterpret_cast<WPARAM>(callback), reinterpret_cast<LPARAM>(context));
}

struct OwnDatasets {
  std::string folder;
  int rounds;
  volatile LONG failures;
  volatile LONG lastFailure;
};

void OwnDatasetRounds(int t, void *context) {
  auto *s = static_cast<OwnDatasets *>(context);
  // Names with an extension and names without, so that the threads derive
  // different file names at the same moments.
  const std::string base = s->folder + "\\" + Name(t % 2 == 0 ? "own%d.set" : "own%d", t);
  auto fail = [&](int what) {
    InterlockedIncrement(&s->failures);
    InterlockedExchange(&s->lastFailure, what);
  };
  for (int round = 0; round < s->rounds; ++round) {
    if (round % 50 == 0) {
      Bstr name(base);
      if (round > 0 && gKor.KorKill(&name) != KOR_OK) fail(1);
      if (CreateTextDataset(base) != KOR_OK) fail(2);
    }
    KorHandle handle = 0;
    if (OpenDataset(base, round % 2 == 0 ? MODE_EXCLUSIVE : MODE_SHARED_UPDATE, &handle) != KOR_OK) {
      fail(3);
      continue;
    }
    const std::string key = Name("r%04d", round);
    const std::string text = Name("thread text %d", t * 100000 + round);
    if (PutText(&handle, key, text) != KOR_OK) fail(4);
    std::string back;
    if (GetText(&handle, key, &back) != KOR_OK || back != text) fail(5);
    if (gKor.KorClose(&handle) != KOR_OK) fail(6);
  }
  Bstr name(base);
  if (gKor.KorKill(&name) != KOR_OK) fail(7);
}

struct OneDataset {
  std::string base;
  volatile LONG failures;
};

void WriteOwnKeys(int t, void *context) {
  auto *s = static_cast<OneDataset *>(context);
  KorHandle handle = 0;
  if (OpenDataset(s->base, MODE_SHARED_UPDATE, &handle) != KOR_OK) {
    InterlockedIncrement(&s->failures);
    return;
  }
  for (int i = 0; i < 60; ++i) {
    const std::string key = Name("w", t) + Name("k%03d", i);
    if (PutText(&handle, key, key + " text") != KOR_OK) InterlockedIncrement(&s->failures);
  }
  if (gKor.KorClose(&handle) != KOR_OK) InterlockedIncrement(&s->failures);
}

// The thread that uses the handle while the main thread's move holds it.
struct Intruder {
  KorHandle handle;
  HANDLE inside, done;
  int16_t getCode, putCode, closeCode, cancelCode;
};

DWORD WINAPI IntruderMain(LPVOID parameter) {
  auto *s = static_cast<Intruder *>(parameter);
  WaitForSingleObject(s->inside, INFINITE);
  KorHandle handle = s->handle;
  std::string text;
  s->getCode = GetText(&handle, "K001", &text);
  s->putCode = PutText(&handle, "intruder", "x");
  s->cancelCode = gKor.KorCancel(&handle);
  s->closeCode = gKor.KorClose(&handle);
  SetEvent(s->done);
  return 0;
}

void HoldTheMove(void *context) {
  auto *s = static_cast<Intruder *>(context);
  SetEvent(s->inside);
  WaitForSingleObject(s->done, INFINITE);
}

// Two validations at once on two threads; the first cancels its own from
// a message its pump dispatches, once the second is under way.
struct TwoValidations {
  std::string names[2];
  HANDLE secondStarted, firstCancelled;
  int16_t codes[2];
  std::string reports[2];
};
TwoValidations *gValidations = nullptr;

void CancelMine(void *) {
  WaitForSingleObject(gValidations->secondStarted, INFINITE);
  Bstr none, report;
  int16_t option = -1;
  gKor.KorVal(&none, &report, &option);
  SetEvent(gValidations->firstCancelled);
}

void HoldMine(void *) {
  SetEvent(gValidations->secondStarted);
  WaitForSingleObject(gValidations->firstCancelled, INFINITE);
}

void Validation(int t, void *context) {
  auto *s = static_cast<TwoValidations *>(context);
  PostToThisThread(t == 0 ? CancelMine : HoldMine, nullptr);
  Bstr name(s->names[t]), report;
  int16_t option = 0;
  s->codes[t] = gKor.KorVal(&name, &report, &option);
  s->reports[t] = report.bytes();
}

}  // namespace

WIN_TEST(ThreadsCreateWriteReadAndKillTheirOwnDatasets) {
  TempFolder folder;
  OwnDatasets s{folder.path(), 200, 0, 0};
  RunThreads(8, OwnDatasetRounds, &s);
  CHECK_EQ_NOTE(s.failures, 0, "last failing step " + std::to_string(s.lastFailure));
}

WIN_TEST(ThreadsWithTheirOwnHandlesWriteOneDataset) {
  TempFolder folder;
  OneDataset s{folder.File("shared"), 0};
  CHECK_EQ(CreateTextDataset(s.base), KOR_OK);
  RunThreads(4, WriteOwnKeys, &s);
  CHECK_EQ(s.failures, 0);
  KorHandle handle = 0;
  CHECK_EQ(OpenDataset(s.base, MODE_READ, &handle), KOR_OK);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 60; ++i) {
      const std::string key = Name("w", t) + Name("k%03d", i);
      std::string text;
      CHECK_EQ_NOTE(GetText(&handle, key, &text), KOR_OK, key);
      CHECK_BYTES(text, key + " text");
    }
  }
  CHECK_EQ(gKor.KorClose(&handle), KOR_OK);
  Bstr name(s.base), report;
  int16_t option = 0;
  CHECK_EQ(gKor.KorVal(&name, &report, &option), KOR_OK);
  CHECK_EQ(report.bytes().rfind("-EOF-,Groups Expected", 0), 0);
}

WIN_TEST(AHandleInUseByAnotherThreadIsBusyAndUntouched) {
  TempFolder folder;
  const std::string base = folder.File("busy");
  CHECK_EQ(CreateTextDataset(base), KOR_OK);
  KorHandle handle = 0;
  CHECK_EQ(OpenDataset(base, MODE_SHARED_UPDATE, &handle), KOR_OK);
  for (int i = 0; i < 60; ++i) CHECK_EQ(PutText(&handle, Name("K%03d", i), "record"), KOR_OK);
  int16_t keyNumber = 0;
  CHECK_EQ(gKor.KorBOF(&handle, &keyNumber), KOR_OK);

  Intruder s{handle, CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
             -1, -1, -1, -1};
  HANDLE other = CreateThread(nullptr, 0, IntruderMain, &s, 0, nullptr);
  PostToThisThread(HoldTheMove, &s);
  int32_t count = 50;
  int16_t messageOption = 0;
  CHECK_EQ(gKor.KorMovePtr(&handle, &keyNumber, &count, &messageOption), KOR_OK);
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  CloseHandle(s.inside);
  CloseHandle(s.done);
  CHECK_EQ(s.getCode, KOR_BUSY);
  CHECK_EQ(s.putCode, KOR_BUSY);
  CHECK_EQ(s.cancelCode, KOR_BUSY);
  CHECK_EQ(s.closeCode, KOR_BUSY);
  std::string text;
  CHECK_EQ(GetText(&handle, "intruder", &text), KOR_NOT_FOUND);
  CHECK_EQ(GetText(&handle, "K059", &text), KOR_OK);
  CHECK_EQ(gKor.KorClose(&handle), KOR_OK);
}

WIN_TEST(AValidationCancelStopsOnlyItsOwnThread) {
  TempFolder folder;
  TwoValidations s;
  for (int t = 0; t < 2; ++t) {
    s.names[t] = folder.File(Name("val%d", t));
    Bstr name(s.names[t]), defs(kTextDefinitions);
    int16_t keyLength = 10, groupSize = 1024, groups = 30, options = 0;
    CHECK_EQ(gKor.KorCreate(&name, &keyLength, &groupSize, &groups, &options, &defs), KOR_OK);
  }
  s.secondStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  s.firstCancelled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  gValidations = &s;
  RunThreads(2, Validation, &s);
  gValidations = nullptr;
  CloseHandle(s.secondStarted);
  CloseHandle(s.firstCancelled);
  CHECK_EQ(s.codes[0], KOR_OK);
  CHECK_EQ(s.codes[1], KOR_OK);
  CHECK(s.reports[0].find("Groups Found    = 1,") != std::string::npos);
  CHECK(s.reports[1].find("Groups Found    = 30,") != std::string::npos);
}

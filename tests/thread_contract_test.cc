// What a program with threads may rely on: a handle used by another thread
// at the same moment is refused with KOR_BUSY and left whole; a long
// operation is cancelled from its own thread only; lock trace lines stay
// whole; file names come from their own dataset name; and two handles of
// one process on one dataset exclude each other as two processes do.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>

#include "api/call_frame.h"
#include "files/map_lock.h"
#include "files/trace.h"
#include "lock_fixture.h"
#include "sharing_fixture.h"
#include "files/files.h"
#include "thread_support.h"

namespace {

using kortest::Str;
using kortest::TempDir;
using shareagent::Pattern;
using threadtest::Handle;
using threadtest::RunThreads;

// A one-shot signal between two threads.
class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> hold(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

std::string RecordKey(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "r%05d", i);
  return key;
}

// A dataset of `records` records in its own folder.
struct Filled {
  TempDir dir;
  std::string name = dir.File("set");
  explicit Filled(int records, int16_t initialGroups = 1) {
    EXPECT_EQ(KOR_OK, threadtest::Create(name, 1024, initialGroups, "$"));
    Handle h;
    EXPECT_EQ(KOR_OK, h.Open(name, MODE_EXCLUSIVE));
    for (int i = 0; i < records; ++i) {
      EXPECT_EQ(KOR_OK, h.Put(RecordKey(i), Pattern(RecordKey(i), 60, static_cast<uint32_t>(i))));
    }
    EXPECT_EQ(KOR_OK, h.Close());
  }
};

// Every export that takes a handle, called on it once.
struct HandleCall {
  const char *name;
  std::function<int(KorHandle *)> call;
};

std::vector<HandleCall> EveryHandleCall() {
  return {
      {"KorGet",
       [](KorHandle *h) {
         int16_t key = 0, options = GET_FIND | RETURN_PACKED;
         Str value(RecordKey(1)), found, primary, record;
         return KorGet(h, &key, &options, &value, &found, &primary, &record);
       }},
      {"KorPut",
       [](KorHandle *h) {
         Str key("intruder"), record("12345678");
         int16_t options = PUT_PACKED;
         return KorPut(h, &key, &record, &options);
       }},
      {"KorDelete",
       [](KorHandle *h) {
         Str key(RecordKey(2));
         return KorDelete(h, &key);
       }},
      {"KorBOF", [](KorHandle *h) { int16_t key = 0; return KorBOF(h, &key); }},
      {"KorEOF", [](KorHandle *h) { int16_t key = 0; return KorEOF(h, &key); }},
      {"KorMovePtr",
       [](KorHandle *h) {
         int16_t key = 0, option = 1;
         int32_t count = 1;
         return KorMovePtr(h, &key, &count, &option);
       }},
      {"KorCancel", [](KorHandle *h) { return KorCancel(h); }},
      {"KorFlush", [](KorHandle *h) { return KorFlush(h); }},
      {"KorInfo",
       [](KorHandle *h) {
         KorDatasetInfo info{};
         int code = KorInfo(h, &info);
         KorStrFree(info.definitions);
         return code;
       }},
      {"KorWriteNote",
       [](KorHandle *h) {
         Str name("n"), text("t");
         return KorWriteNote(h, &name, &text);
       }},
      {"KorReadNote",
       [](KorHandle *h) {
         Str name("n"), text;
         return KorReadNote(h, &name, &text);
       }},
      {"KorWriteDict",
       [](KorHandle *h) {
         Str name("d"), text("t");
         return KorWriteDict(h, &name, &text);
       }},
      {"KorReadDict",
       [](KorHandle *h) {
         Str name("d"), text;
         int16_t options = 0;
         return KorReadDict(h, &name, &text, &options);
       }},
      {"KorDeleteDict",
       [](KorHandle *h) {
         Str name("d");
         return KorDeleteDict(h, &name);
       }},
      {"KorSetDictBof", [](KorHandle *h) { return KorSetDictBof(h); }},
      {"KorLock",
       [](KorHandle *h) {
         Str key("k");
         return KorLock(h, &key);
       }},
      {"KorUnlock",
       [](KorHandle *h) {
         Str key("k");
         return KorUnlock(h, &key);
       }},
      {"KorFetchField",
       [](KorHandle *h) {
         Str none, record("\x02\x00ab"), type("$"), value;
         int16_t field = 1;
         return KorFetchField(h, &none, &record, &field, &type, &value);
       }},
      {"KorClose", [](KorHandle *h) { return KorClose(h); }},
  };
}

// While thread A is inside KorMovePtr on its handle (held in the message
// that the move's pump dispatches), thread B calls every export on the
// same handle: each is refused with KOR_BUSY and does nothing, so the move
// runs to its end as if B had never called, the dataset is as it was, and
// the handle is still open. Once A is done, B may take the handle over.
TEST(AHandleUsedByTwoThreads, TheSecondThreadGetsBusyAndChangesNothing) {
  Filled ds(200);
  Handle h;
  ASSERT_EQ(KOR_OK, h.Open(ds.name, MODE_SHARED_UPDATE));
  KorHandle handle = h.raw();
  Str hashKey("some key");
  const int32_t hashBefore = KorHash(&handle, &hashKey);

  struct Shared {
    Signal inside, done;
    KorHandle handle;
    std::vector<std::pair<std::string, int>> answers;
    int32_t hashDuring = 0;
  } shared;
  shared.handle = handle;

  std::thread other([&] {
    shared.inside.Wait();
    for (const HandleCall &c : EveryHandleCall()) {
      KorHandle copy = shared.handle;
      shared.answers.emplace_back(c.name, c.call(&copy));
    }
    Str key("some key");
    shared.hashDuring = KorHash(&shared.handle, &key);
    shared.done.Raise();
  });
  KorPostMessage(
      [](void *context) {
        auto *s = static_cast<Shared *>(context);
        s->inside.Raise();
        s->done.Wait();
      },
      &shared);
  int16_t key = 0, option = 0;
  int32_t count = 150;
  ASSERT_EQ(KOR_OK, h.Bof());
  EXPECT_EQ(KOR_OK, KorMovePtr(&h.raw(), &key, &count, &option)) << "the move was not disturbed";
  other.join();

  ASSERT_EQ(EveryHandleCall().size(), shared.answers.size());
  for (const auto &[name, code] : shared.answers) EXPECT_EQ(KOR_BUSY, code) << name;
  EXPECT_EQ(hashBefore, shared.hashDuring) << "KorHash needs no use of the dataset";

  // The move ended on the 150th record, and the refused calls changed
  // nothing: no put, no delete, no note, and the handle is still open.
  Handle::Read current = h.Get(GET_CURRENT);
  EXPECT_EQ(KOR_OK, current.code);
  EXPECT_EQ(RecordKey(149), current.found);
  EXPECT_EQ(KOR_NOT_FOUND, h.Find("intruder").code);
  EXPECT_EQ(KOR_OK, h.Find(RecordKey(2)).code);
  Str noteName("n"), noteText;
  EXPECT_EQ(KOR_NOT_FOUND, KorReadNote(&h.raw(), &noteName, &noteText));

  // Handed over, not shared: another thread may now use it, and close it.
  int16_t closed = -1;
  std::thread([&] { closed = KorClose(&handle); }).join();
  EXPECT_EQ(KOR_OK, closed);
  h.raw() = 0;
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorFlush(&handle));
}

// One thread opens and closes a dataset round after round while another,
// against the rules, keeps calling on whatever handle the first last got.
// The second thread's calls are refused while the handle is closed or in
// use (KOR_BAD_DATASET_NUMBER, KOR_BUSY) and work while it is idle; the
// first thread's put or close that meets such a call is refused with
// KOR_BUSY and made again. No call
// ever reaches a freed block (the sanitizer builds would see it), and the
// dataset ends whole.
TEST(AHandleUsedByTwoThreads, CallsRacingWithItsCloseNeverReachAFreedBlock) {
  Filled ds(20);
  std::atomic<KorHandle> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::atomic<long> refused{0}, worked{0};
  std::thread intruder([&] {
    while (!done.load()) {
      KorHandle h = published.load();
      int16_t code = KorFlush(&h);
      if (code == KOR_OK) {
        worked.fetch_add(1);
      } else if (code == KOR_BUSY || code == KOR_BAD_DATASET_NUMBER) {
        refused.fetch_add(1);
      } else {
        unexpected.fetch_add(1);
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    Handle h;
    ASSERT_EQ(KOR_OK, h.Open(ds.name, MODE_EXCLUSIVE));
    published.store(h.raw());
    const std::string key = RecordKey(round % 20);
    int16_t code;
    while ((code = h.Put(key, Pattern(key, 60, 1000 + round))) == KOR_BUSY) std::this_thread::yield();
    EXPECT_EQ(KOR_OK, code);
    while ((code = h.Close()) == KOR_BUSY) std::this_thread::yield();
    EXPECT_EQ(KOR_OK, code);
  }
  done.store(true);
  intruder.join();
  EXPECT_EQ(0, unexpected.load());
  EXPECT_GT(refused.load(), 0);
  std::map<std::string, std::string> records;
  EXPECT_EQ("", sharetest::CheckClosedDataset(ds.name, &records));
  EXPECT_EQ(20u, records.size());
}

// The same thread calling in again from the message its long operation
// dispatched is no second user: KorCancel reaches the move, and KorClose
// asked for there closes the dataset when the move ends.
TEST(AHandleUsedByTwoThreads, ItsOwnThreadStillCancelsAndClosesFromAMessage) {
  Filled ds(200);
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "KorClose" : "KorCancel");
    Handle h;
    ASSERT_EQ(KOR_OK, h.Open(ds.name, MODE_EXCLUSIVE));
    struct Shared {
      KorHandle handle;
      bool close;
      int answer = -1;
    } shared{h.raw(), close};
    KorPostMessage(
        [](void *context) {
          auto *s = static_cast<Shared *>(context);
          s->answer = s->close ? KorClose(&s->handle) : KorCancel(&s->handle);
        },
        &shared);
    int16_t key = 0, option = 0;
    int32_t count = 150;
    ASSERT_EQ(KOR_OK, h.Bof());
    EXPECT_EQ(KOR_INTERUPTED, KorMovePtr(&h.raw(), &key, &count, &option));
    EXPECT_EQ(KOR_OK, shared.answer);
    if (close) {
      EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorFlush(&h.raw()));
      h.raw() = 0;
    } else {
      EXPECT_EQ(KOR_OK, h.Get(GET_CURRENT).code);
    }
  }
}

// Two threads run the same long maintenance at once, each on a dataset of
// its own. The first cancels its own run from a message its pump
// dispatched, while the second's run is under way: the first ends early,
// the second runs to its end. A cancel belongs to the thread that asked.
struct Maintenance {
  const char *name;
  // Runs the operation on the dataset; returns its code and, for the
  // validation, the report.
  std::function<int(const std::string &, std::string *)> run;
  std::function<void()> cancel;
  int cancelledCode;
};

TEST(LongOperationsOnTwoThreads, ACancelStopsOnlyTheRunOfItsOwnThread) {
  const std::vector<Maintenance> cases = {
      {"KorVal",
       [](const std::string &name, std::string *report) {
         int16_t code = -1;
         *report = threadtest::Validate(name, &code);
         return static_cast<int>(code);
       },
       [] {
         int16_t code = -1;
         threadtest::Validate("", &code, -1);
       },
       KOR_OK},
      {"KorFix", [](const std::string &name, std::string *) { return static_cast<int>(threadtest::Fix(name)); },
       [] { threadtest::Fix("", -1); }, KOR_INTERUPTED},
  };
  constexpr int16_t SLOTS = 40;
  for (const Maintenance &m : cases) {
    SCOPED_TRACE(m.name);
    Filled first(20, SLOTS), second(20, SLOTS);
    struct Shared {
      Signal secondStarted, firstCancelled;
      const Maintenance *m;
    } shared;
    shared.m = &m;
    const std::string firstMap = kortest::ReadFileBytes(first.name + ".krm");
    int codes[2] = {-1, -1};
    std::string reports[2];
    RunThreads(2, [&](int t) {
      if (t == 0) {
        KorPostMessage(
            [](void *context) {
              auto *s = static_cast<Shared *>(context);
              s->secondStarted.Wait();
              s->m->cancel();
              s->firstCancelled.Raise();
            },
            &shared);
      } else {
        KorPostMessage(
            [](void *context) {
              auto *s = static_cast<Shared *>(context);
              s->secondStarted.Raise();
              s->firstCancelled.Wait();
            },
            &shared);
      }
      codes[t] = m.run(t == 0 ? first.name : second.name, &reports[t]);
    });
    EXPECT_EQ(m.cancelledCode, codes[0]);
    EXPECT_EQ(KOR_OK, codes[1]);
    if (std::string(m.name) == "KorVal") {
      const kor::MapHeader header = sharetest::DiskHeader(second.name);
      EXPECT_EQ(sharetest::CleanReport(header.groupCount, SLOTS), reports[1]);
      EXPECT_NE(std::string::npos, reports[0].find("Groups Found    = 1,")) << reports[0];
    } else {
      EXPECT_EQ(firstMap, kortest::ReadFileBytes(first.name + ".krm")) << "a cancelled rebuild keeps the map";
      EXPECT_EQ("", sharetest::CheckRebuiltDataset(second.name));
    }
  }
}

// Lock trace lines written by four threads at once, each taking the map
// lock of a dataset of its own: every line in the trace is one of the
// library's own, whole (the first may have lost its start to the cap on
// the trace's length).
TEST(LockTraceFromThreads, EveryLineStaysWhole) {
  TempDir dir;
  std::vector<std::string> names;
  for (int t = 0; t < 4; ++t) {
    names.push_back(dir.File("set" + std::to_string(t)));
    ASSERT_EQ(KOR_OK, threadtest::Create(names.back()));
  }
  const std::string trace = kortest::UseTraceFile(dir);
  const kor::LockSettings saved = kor::gLockSettings;
  kor::gLockSettings.traceLocks = kor::TRACE_RETRIES | kor::TRACE_MAP_LOCK | kor::TRACE_LOCK_STEPS;
  RunThreads(4, [&](int t) {
    Handle h;
    ASSERT_EQ(KOR_OK, h.Open(names[static_cast<size_t>(t)], MODE_SHARED_UPDATE));
    for (int i = 0; i < 40; ++i) {
      const std::string key = RecordKey(t * 100 + i);
      EXPECT_EQ(KOR_OK, h.Put(key, Pattern(key, 30, 1)));
    }
  });
  kor::gLockSettings = saved;
  unsetenv("KORBASE_TRACE");

  const std::string text = kortest::ReadFileBytes(trace);
  EXPECT_LE(text.size(), kor::TRACE_TEXT_CAP);
  const std::regex line(
      "-{50} |\\[--Enter 'SET' Map Lock--\\]|\\[--Exit   'Set' Map Lock--\\]|\\[--    'CLEAR' Map Lock--\\]|"
      " {10}-- Set_Lock @ \\d+ --| {10}--  Un_Lock @ \\d+ --| {10}\\*\\* Retry @ \\d+ \\(\\d+\\) \\*\\*|"
      "  !!!!!   -- LOCK_FAILED @ \\d+ --   !!!!!|  \\$\\$\\$\\$\\$ ULOCK FAIL RETRYS \\d @ \\d+ \\$\\$\\$\\$\\$");
  size_t start = text.find("\r\n");  // past the first line, which may be cut
  ASSERT_NE(std::string::npos, start);
  int lines = 0;
  for (size_t at = start + 2; at < text.size();) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(std::string::npos, end) << "the trace ends inside a line";
    const std::string one = text.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(one, line)) << "[" << one << "]";
    ++lines;
    at = end + 2;
  }
  EXPECT_GT(lines, 100);
}

// Threads deriving the files of differently named datasets at the same
// moments: each gets the names its own dataset name gives.
TEST(FileNamesFromThreads, EachPathComesFromItsOwnName) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/d/CUST.DAT", "/d/CUST.DA"}, {"/d/CUST", "/d/CUST.kr"},      {"/d/X.AB", "/d/X.Ar"},
      {"/d/Y.", "/d/Y.kr"},          {"/d/Z.DATA", "/d/Z.DATA.kr"}, {"/d/q.s", "/d/q.kr"},
  };
  const char kinds[] = {'d', 'm', 'f', 'l'};
  std::atomic<int> wrong{0};
  RunThreads(static_cast<int>(names.size()), [&](int t) {
    const auto &[name, stem] = names[static_cast<size_t>(t)];
    for (int round = 0; round < 3000; ++round) {
      char data[kor::PATH_BUFFER];
      if (!kor::DeriveDataPath(name.c_str(), data) || stem + "d" != data) ++wrong;
      for (int k = 1; k < 4; ++k) {
        char sibling[kor::PATH_BUFFER];
        kor::DeriveSiblingPath(data, static_cast<kor::FileKind>(k), sibling);
        if (stem + kinds[k] != sibling) ++wrong;
      }
    }
  });
  EXPECT_EQ(0, wrong.load());
}

// Two handles of one process on one dataset, used from two threads, meet
// the same refusals two processes meet: the sharing of the open modes, the
// key locks and the map lock.
TEST(TwoHandlesOnTwoThreads, ExcludeEachOtherAsTwoProcessesDo) {
  Filled ds(5);
  auto onAnotherThread = [](const std::function<void()> &body) { std::thread(body).join(); };

  // An exclusive open keeps out every open of another thread, in any mode.
  {
    Handle first;
    ASSERT_EQ(KOR_OK, first.Open(ds.name, MODE_EXCLUSIVE));
    for (int16_t mode : {MODE_READ, MODE_EXCLUSIVE, MODE_SHARED_READ, MODE_SHARED_UPDATE}) {
      onAnotherThread([&] {
        Handle second;
        EXPECT_NE(KOR_OK, second.Open(ds.name, mode)) << "mode " << mode;
        EXPECT_EQ(0, second.raw());
      });
    }
    EXPECT_EQ(KOR_OK, first.Put("mine", Pattern("mine", 20, 1)));
  }

  Handle first;
  ASSERT_EQ(KOR_OK, first.Open(ds.name, MODE_SHARED_UPDATE));
  Handle second;
  ASSERT_EQ(KOR_OK, second.Open(ds.name, MODE_SHARED_UPDATE));

  // A key lock held through one handle is refused to the other.
  Str key("order 17"), otherKey("order 18");
  ASSERT_EQ(KOR_OK, KorLock(&first.raw(), &key));
  onAnotherThread([&] {
    EXPECT_EQ(KOR_ACCESS_DENIED, KorLock(&second.raw(), &key));
    EXPECT_EQ(KOR_OK, KorLock(&second.raw(), &otherKey));
  });
  ASSERT_EQ(KOR_OK, KorUnlock(&first.raw(), &key));
  onAnotherThread([&] { EXPECT_EQ(KOR_OK, KorLock(&second.raw(), &key)); });

  // The map lock held through one handle: the other's writer gives up
  // with KOR_BUSY after its retries and changes nothing; once released,
  // the same put goes through.
  const kor::LockSettings saved = kor::gLockSettings;
  kor::gLockSettings.lockRetries = 3;
  kor::gLockSettings.minDelay = 1;
  kor::DatasetControlBlock *holder = kor::ListedBlock(&first.raw());
  ASSERT_NE(nullptr, holder);
  ASSERT_EQ(KOR_OK, kor::Code(kor::SetMapLock(holder, 0)));
  onAnotherThread([&] { EXPECT_EQ(KOR_BUSY, second.Put("late", Pattern("late", 20, 2))); });
  ASSERT_EQ(KOR_OK, kor::Code(kor::ClearMapLock(holder, 0)));
  EXPECT_EQ(KOR_NOT_FOUND, first.Find("late").code);
  onAnotherThread([&] { EXPECT_EQ(KOR_OK, second.Put("late", Pattern("late", 20, 2))); });
  kor::gLockSettings = saved;
  EXPECT_EQ(KOR_OK, first.Find("late").code);
  EXPECT_EQ(KOR_OK, first.Find("mine").code);
}

}  // namespace

// KorBOF, KorEOF and KorMovePtr, and the long operation's messages: cancel,
// deferred close, and the exports that refuse to work meanwhile.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "records_fixture.h"

namespace {

using rectest::Dataset;
using rectest::Got;
using rectest::Str;

std::string Name(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "r%04d", i);
  return text;
}

class PositionTest : public ::testing::Test {
 protected:
  void SetUp() override { ds.Make(rectest::THREE_STRINGS); }
  void TearDown() override {
    while (kor::plat::DispatchOneMessage()) {
    }
  }
  void Fill(int count) {
    for (int i = 0; i < count; ++i) {
      // Key 1 runs the other way round, so that its walk differs from key 0's.
      ASSERT_EQ(KOR_OK, ds.PutThree(Name(i), Name(count - 1 - i), "w"));
    }
  }
  // The primary key of a key's current place, or the code when there is none.
  std::string Current(int16_t key) {
    Got got = ds.Get(key, GET_CURRENT | RETURN_KEYS);
    return got.code == KOR_OK ? got.primary : "code " + std::to_string(got.code);
  }
  Dataset ds;
};

TEST_F(PositionTest, MovesCountEntriesFromEitherEnd) {
  Fill(10);
  struct Case {
    int16_t key;
    const char *start;  // "bof", "eof" or a key 0 value to find
    int32_t count;
    int16_t code;
    const char *place;  // primary key of the place afterwards; "" none
    const char *next;   // what GET_NEXT then returns; "" KOR_NOT_FOUND
  } cases[] = {
      {0, "bof", 10, KOR_OK, "r0009", ""},
      {0, "bof", 11, KOR_NOT_FOUND, "", ""},
      {0, "bof", 1, KOR_OK, "r0000", "r0001"},
      {0, "r0004", -3, KOR_OK, "r0001", "r0002"},
      {0, "r0004", 0, KOR_OK, "r0004", "r0005"},
      {0, "r0004", 5, KOR_OK, "r0009", ""},
      {0, "eof", -10, KOR_OK, "r0000", "r0001"},
      {0, "eof", -11, KOR_NOT_FOUND, "", "r0000"},
      {0, "eof", INT32_MIN, KOR_NOT_FOUND, "", "r0000"},
      {0, "bof", INT32_MAX, KOR_NOT_FOUND, "", ""},
      {1, "bof", 3, KOR_OK, "r0007", "r0006"},
      {1, "eof", -10, KOR_OK, "r0009", "r0008"},
      {1, "bof", 11, KOR_NOT_FOUND, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + " " + c.start + " " + std::to_string(c.count));
    std::string start = c.start;
    if (start == "bof") {
      ASSERT_EQ(KOR_OK, ds.Bof(c.key));
    } else if (start == "eof") {
      ASSERT_EQ(KOR_OK, ds.Eof(c.key));
    } else {
      ASSERT_EQ(KOR_OK, ds.Get(c.key, GET_FIND | RETURN_KEYS, c.start).code);
    }
    EXPECT_EQ(c.code, ds.Move(c.key, c.count));
    if (*c.place != 0) {
      EXPECT_EQ(c.place, Current(c.key));
    }
    Got got = ds.Get(c.key, GET_NEXT | RETURN_KEYS);
    EXPECT_EQ(*c.next != 0 ? KOR_OK : KOR_NOT_FOUND, got.code);
    if (*c.next != 0) {
      EXPECT_EQ(c.next, got.primary);
    }
  }
}

TEST_F(PositionTest, BofAndEofPlaceTheKeyAtItsEnds) {
  Fill(3);
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(0, GET_PREVIOUS | RETURN_KEYS).code);
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  EXPECT_EQ("r0000", ds.Get(0, GET_NEXT | RETURN_KEYS).primary);
  ASSERT_EQ(KOR_OK, ds.Eof(0));
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(0, GET_NEXT | RETURN_KEYS).code);
  ASSERT_EQ(KOR_OK, ds.Eof(0));
  EXPECT_EQ("r0002", ds.Get(0, GET_PREVIOUS | RETURN_KEYS).primary);
  // Key 1's ends are its own, not the dataset's.
  ASSERT_EQ(KOR_OK, ds.Eof(1));
  Got got = ds.Get(1, GET_PREVIOUS | RETURN_KEYS);
  EXPECT_EQ("r0002", got.found);
  EXPECT_EQ("r0000", got.primary);
  ASSERT_EQ(KOR_OK, ds.Bof(2));
  EXPECT_EQ("w", ds.Get(2, GET_NEXT | RETURN_KEYS).found);
  KorHandle closed = 99;
  int16_t key = 0;
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorBOF(&closed, &key));
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorEOF(&closed, &key));
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, KorBOF(&ds.handle, nullptr));
}

TEST_F(PositionTest, CancelWithoutAMoveIsNotFound) {
  EXPECT_EQ(KOR_NOT_FOUND, KorCancel(&ds.handle));
  KorHandle none = 0;
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorCancel(&none));
  int32_t count = 1;
  int16_t key = 0, option = 1;
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorMovePtr(&none, &key, &count, &option));
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, KorMovePtr(&ds.handle, &key, nullptr, &option));
  EXPECT_EQ(nullptr, ds.block()->longOperation);  // freed on every way out
}

// What the posted messages of the tests below do and see.
struct Probe {
  KorHandle *handle = nullptr;
  int calls = 0;
  std::vector<int16_t> codes;
  bool sawWord = false;
};

void Nothing(void *context) { ++static_cast<Probe *>(context)->calls; }

void CancelMove(void *context) {
  auto *probe = static_cast<Probe *>(context);
  ++probe->calls;
  probe->sawWord = kor::BlockOf(*probe->handle)->longOperation != nullptr;
  probe->codes.push_back(KorCancel(probe->handle));
}

void CloseDuringMove(void *context) {
  auto *probe = static_cast<Probe *>(context);
  ++probe->calls;
  probe->codes.push_back(KorClose(probe->handle));
  // Still listed until the move ends: refused as busy, not as unknown.
  int16_t key = 0, options = GET_NEXT | RETURN_KEYS;
  Str value, found, primary;
  probe->codes.push_back(KorGet(probe->handle, &key, &options, &value, &found, &primary, nullptr));
  // A cancel after the close must not undo the close.
  probe->codes.push_back(KorCancel(probe->handle));
}

TEST_F(PositionTest, ACancelStopsTheMoveAtTheCheckAfterItsMessage) {
  Fill(1000);
  Probe probe;
  probe.handle = &ds.handle;
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  // The first check (after step 1) dispatches the idle message, the second
  // (after step 26) the cancel.
  KorPostMessage(Nothing, &probe);
  KorPostMessage(CancelMove, &probe);
  EXPECT_EQ(KOR_INTERUPTED, ds.Move(0, 999, 0));
  EXPECT_EQ(2, probe.calls);
  EXPECT_TRUE(probe.sawWord);
  EXPECT_EQ(std::vector<int16_t>{KOR_OK}, probe.codes);
  EXPECT_EQ(Name(25), Current(0));
  EXPECT_EQ(nullptr, ds.block()->longOperation);
  EXPECT_EQ(KOR_NOT_FOUND, KorCancel(&ds.handle));
  EXPECT_EQ(Name(26), ds.Get(0, GET_NEXT | RETURN_KEYS).primary);
}

TEST_F(PositionTest, MessageOptionOneDispatchesNothing) {
  Fill(1000);
  Probe probe;
  probe.handle = &ds.handle;
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  KorPostMessage(CancelMove, &probe);
  EXPECT_EQ(KOR_OK, ds.Move(0, 999, 1));
  EXPECT_EQ(0, probe.calls);
  EXPECT_EQ(Name(998), Current(0));
  // The message waited; dispatched now it finds no move to cancel.
  EXPECT_TRUE(kor::plat::DispatchOneMessage());
  EXPECT_EQ(std::vector<int16_t>{KOR_NOT_FOUND}, probe.codes);
}

TEST_F(PositionTest, ACloseDuringTheMoveClosesTheDatasetWhenItEnds) {
  Fill(100);
  Probe probe;
  probe.handle = &ds.handle;
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  KorPostMessage(CloseDuringMove, &probe);
  EXPECT_EQ(KOR_INTERUPTED, ds.Move(0, 99, 0));
  EXPECT_EQ((std::vector<int16_t>{KOR_OK, KOR_BUSY, KOR_OK}), probe.codes);
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, ds.Get(0, GET_NEXT | RETURN_KEYS).code);
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorCancel(&ds.handle));
  ds.handle = 0;
  // The close wrote everything: the dataset opens again whole.
  ASSERT_EQ(KOR_OK, ds.Open(MODE_EXCLUSIVE));
  EXPECT_EQ(100u, ds.header().userRecordCount);
  EXPECT_EQ(Name(99), ds.Get(0, GET_FIND | RETURN_KEYS, Name(99)).primary);
}

// Calls every guarded export on the busy dataset, and a few that are not
// guarded, from inside the move.
struct GuardProbe {
  KorHandle *busy = nullptr;
  KorHandle *other = nullptr;
  std::vector<int16_t> guarded;
  std::vector<int16_t> unguarded;
};

void CallEverything(void *context) {
  auto *p = static_cast<GuardProbe *>(context);
  int16_t key = 0, find = GET_FIND | RETURN_KEYS, store = PUT_STORE | PUT_PACKED, option = 1;
  int32_t count = 1;
  Str value("r0001"), found, primary, record(rectest::Packed({"", "", ""})), k("new");
  Str tooLong(std::string(300, 'k'));
  p->guarded = {
      KorGet(p->busy, &key, &find, &value, &found, &primary, nullptr),
      KorPut(p->busy, &k, &record, &store),
      KorDelete(p->busy, &value),
      KorBOF(p->busy, &key),
      KorEOF(p->busy, &key),
      KorMovePtr(p->busy, &key, &count, &option),
      KorFlush(p->busy),
      // Busy comes before any refusal of the arguments.
      KorGet(p->busy, &key, &find, &tooLong, &found, &primary, nullptr),
      KorPut(p->busy, &tooLong, &record, &store),
      KorPut(p->busy, &k, nullptr, &store),
      KorDelete(p->busy, &tooLong),
  };
  Str name("entry"), text("text"), read("entry"), out;
  int16_t readFind = 0;
  p->unguarded = {
      KorWriteDict(p->busy, &name, &text),
      KorReadDict(p->busy, &read, &out, &readFind),
      KorGet(p->other, &key, &find, &value, &found, &primary, nullptr),
  };
}

TEST_F(PositionTest, GuardedExportsAreBusyInsideTheMove) {
  Fill(60);
  Dataset other;
  other.Make(rectest::THREE_STRINGS);
  ASSERT_EQ(KOR_OK, other.PutThree("r0001", "a", "b"));
  GuardProbe probe;
  probe.busy = &ds.handle;
  probe.other = &other.handle;
  uint32_t changes = ds.header().changeCount;
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  KorPostMessage(CallEverything, &probe);
  EXPECT_EQ(KOR_OK, ds.Move(0, 50, 0));
  EXPECT_EQ(std::vector<int16_t>(11, KOR_BUSY), probe.guarded);
  EXPECT_EQ((std::vector<int16_t>{KOR_OK, KOR_OK, KOR_OK}), probe.unguarded);
  // The dictionary calls moved the shared cursor; the move kept its own place.
  EXPECT_EQ(Name(49), Current(0));
  EXPECT_EQ(changes + 1, ds.header().changeCount);  // only the dictionary entry
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(0, GET_FIND | RETURN_KEYS, "new").code);
}

// From inside a move in a shared mode: is the map lock free, and what does
// a KorPut on the busy dataset do to it?
struct LockProbe {
  KorHandle *busy = nullptr;
  kor::plat::FileHandle lockFile = kor::plat::kNoFile;
  bool freeDuringMove = true;
  bool freeAfterPut = true;
  int16_t put = -1;
};

bool MapLockFree(kor::plat::FileHandle file) {
  if (!kor::plat::LockFile(file, 0, 1)) return false;
  kor::plat::UnlockFile(file, 0, 1);
  return true;
}

void ProbeMapLock(void *context) {
  auto *p = static_cast<LockProbe *>(context);
  p->freeDuringMove = MapLockFree(p->lockFile);
  Str key("new"), record(rectest::Packed({"", "", ""}));
  int16_t options = PUT_PACKED;
  p->put = KorPut(p->busy, &key, &record, &options);
  p->freeAfterPut = MapLockFree(p->lockFile);
}

TEST(PositionSharedTest, TheMoveHoldsTheMapLockAndABusyPutLeavesItHeld) {
  Dataset ds;
  ds.Make(rectest::THREE_STRINGS, 20, 1024, MODE_SHARED_UPDATE);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(KOR_OK, ds.PutThree(Name(i), "a", "b"));
  LockProbe probe;
  probe.busy = &ds.handle;
  probe.lockFile = kor::plat::OpenFile((ds.name + ".krl").c_str(), 0x40);
  ASSERT_GT(probe.lockFile, 0);
  ASSERT_TRUE(MapLockFree(probe.lockFile));
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  KorPostMessage(ProbeMapLock, &probe);
  EXPECT_EQ(KOR_OK, ds.Move(0, 20, 0));
  EXPECT_FALSE(probe.freeDuringMove);
  EXPECT_EQ(KOR_BUSY, probe.put);
  EXPECT_FALSE(probe.freeAfterPut);
  EXPECT_TRUE(MapLockFree(probe.lockFile));  // released when the move ended
  EXPECT_EQ(Name(19), ds.Get(0, GET_CURRENT | RETURN_KEYS).primary);
  kor::plat::CloseFile(probe.lockFile);
}

}  // namespace

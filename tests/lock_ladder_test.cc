// The map lock ladder, single-byte locks and their release, against other
// real processes holding bytes of the lock file, with the trace they write.
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/map_lock.h"
#include "lock_fixture.h"

namespace {

using kortest::Child;
using kortest::HandMadeBlock;
using kortest::HeldBytes;

const std::string HEADER = std::string(50, '-') + " \r\n";
const std::string ENTER = "[--Enter 'SET' Map Lock--]\r\n";
const std::string EXIT = "[--Exit   'Set' Map Lock--]\r\n";
const std::string CLEAR = "[--    'CLEAR' Map Lock--]\r\n";
const std::string UNLOCK_0 = "          --  Un_Lock @ 0 --\r\n";

std::string SetLock(int offset) {
  return "          -- Set_Lock @ " + std::to_string(offset) + " --\r\n";
}
std::string UnLock(int offset) {
  return "          --  Un_Lock @ " + std::to_string(offset) + " --\r\n";
}
std::string Retry(int offset, int count) {
  return "          ** Retry @ " + std::to_string(offset) + " (" + std::to_string(count) +
         ") **\r\n";
}
std::string LockFailed(int offset) {
  return "  !!!!!   -- LOCK_FAILED @ " + std::to_string(offset) + " --   !!!!!\r\n";
}

class MapLock : public ::testing::Test {
 protected:
  void SetUp() override {
    lockPath_ = dir_.File("set.krl");
    kortest::WriteFileBytes(lockPath_, "");
    tracePath_ = kortest::UseTraceFile(dir_);
  }
  void TearDown() override { unsetenv("KORBASE_TRACE"); }
  // Lock settings for the test, then a block on the lock file.
  void Settings(const std::string &lines) { kortest::UseSettings(dir_, lines); }
  std::string Trace() const { return kortest::ReadFileBytes(tracePath_); }
  void ClearTrace() const { kortest::WriteFileBytes(tracePath_, ""); }
  std::string Held(const std::vector<uint32_t> &offsets) const {
    return HeldBytes(lockPath_, offsets);
  }

  kortest::TempDir dir_;
  std::string lockPath_;
  std::string tracePath_;
};

TEST_F(MapLock, UncontestedLockHoldsByteZeroOnly) {
  for (uint32_t depth : {1u, 2u, 5u, 20u}) {
    SCOPED_TRACE(depth);
    Settings("LockTreeDepth=" + std::to_string(depth) + "\n");
    HandMadeBlock block(lockPath_);
    ASSERT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_OK);
    std::vector<uint32_t> ladder;
    std::string expected = "held";
    for (uint32_t b = 0; b < depth; ++b) ladder.push_back(b);
    for (uint32_t b = 1; b < depth; ++b) expected += " free";
    EXPECT_EQ(Held(ladder), expected);
    EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 0)), KOR_OK);
    EXPECT_EQ(Held({0}), "free");
  }
  EXPECT_EQ(Trace(), "") << "nothing is traced with TraceLocks 0";
}

// Which lines an uncontested lock and release write for each trace bit.
TEST_F(MapLock, TraceBitsSelectTheLines) {
  struct Case {
    int bits;
    std::string lines;
  };
  const Case cases[] = {
      {1, HEADER},
      {2, HEADER + ENTER + EXIT + CLEAR},
      {4, HEADER + SetLock(2) + SetLock(1) + UnLock(2) + SetLock(0) + UnLock(1) + UNLOCK_0},
      {7, HEADER + ENTER + SetLock(2) + SetLock(1) + UnLock(2) + SetLock(0) + UnLock(1) + EXIT +
              UNLOCK_0 + CLEAR},
      {16, HEADER},  // no defined bit still writes the header
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    Settings("LockTreeDepth=3\nTraceLocks=" + std::to_string(c.bits) + "\n");
    ClearTrace();
    HandMadeBlock block(lockPath_);
    ASSERT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_OK);
    ASSERT_EQ(kor::Code(kor::ClearMapLock(block.block, 0)), KOR_OK);
    EXPECT_EQ(Trace(), c.lines);
  }
}

TEST_F(MapLock, TimeBitAddsTimeAndTickToTheHeaderOnly) {
  Settings("TraceLocks=8\n");
  HandMadeBlock block(lockPath_);
  ASSERT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_OK);
  ASSERT_EQ(kor::Code(kor::ClearMapLock(block.block, 0)), KOR_OK);
  std::string trace = Trace();
  EXPECT_TRUE(std::regex_match(trace, std::regex("-{50} \\d\\d:\\d\\d:\\d\\d -?\\d{9,10}\r\n")))
      << trace;
}

// A waiter holds rung 1 while byte 0 is taken, and gets byte 0 once it is
// free (LockRetries 65535 never gives up).
TEST_F(MapLock, WaiterHoldsTheUpperRungUntilByteZeroIsFree) {
  Settings("LockTreeDepth=2\nLockRetries=65535\nTraceLocks=7\n");
  Child holder;
  kortest::StartHolder(&holder, lockPath_, kor::FILE_SHARE_DENY_NONE, {0});
  ASSERT_EQ(holder.Receive(), "ready");
  // The watcher sees the waiter on rung 1, then lets the holder go.
  Child watcher;
  std::string lockPath = lockPath_;
  int holderInput = holder.toChild;
  kortest::StartChild(&watcher, [=](int, int out) {
    std::string seen;
    for (int i = 0; i < 2000 && seen != "held held"; ++i) {
      seen = HeldBytes(lockPath, {0, 1});
      if (seen != "held held") usleep(5000);
    }
    kortest::WriteLine(out, seen);
    kortest::WriteLine(holderInput, "release");
  });
  HandMadeBlock block(lockPath_);
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_OK);
  EXPECT_EQ(watcher.Receive(), "held held");
  EXPECT_EQ(watcher.Finish(), 0);
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(Held({0, 1}), "held free");
  EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 0)), KOR_OK);
  EXPECT_EQ(Held({0, 1}), "free free");

  std::string trace = Trace();
  std::string climb = HEADER + ENTER + SetLock(1) + SetLock(0) + UnLock(1);
  ASSERT_EQ(trace.substr(0, climb.size()), climb);
  // Then the retries it needed on byte 0, however many they were.
  std::string rest = trace.substr(climb.size());
  const std::string retryStart = "          ** Retry @ 0 (";
  const std::string end = ") **\r\n" + EXIT + UNLOCK_0 + CLEAR;
  ASSERT_GT(rest.size(), retryStart.size() + end.size()) << rest;
  EXPECT_EQ(rest.substr(0, retryStart.size()), retryStart) << rest;
  EXPECT_EQ(rest.substr(rest.size() - end.size()), end) << rest;
  std::string count = rest.substr(retryStart.size(), rest.size() - retryStart.size() - end.size());
  EXPECT_TRUE(std::regex_match(count, std::regex("[1-9][0-9]*"))) << count;
}

// With byte 0 held throughout, the waiter gives up at the (LockRetries+1)th
// failure on it, releases rung 1, and returns KOR_BUSY; the same whether
// it waits asleep or polling.
TEST_F(MapLock, WaiterGivesUpAndHoldsNoLadderByte) {
  for (const char *wait : {"SleepingLockWait=1\n", "SleepingLockWait=0\n"}) {
    SCOPED_TRACE(wait);
    ClearTrace();
    Settings(std::string("LockTreeDepth=2\nLockRetries=3\nTraceLocks=7\n") + wait);
    Child holder;
    kortest::StartHolder(&holder, lockPath_, kor::FILE_SHARE_DENY_NONE, {0});
    ASSERT_EQ(holder.Receive(), "ready");
    HandMadeBlock block(lockPath_);
    EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_BUSY);
    EXPECT_EQ(Held({0, 1}), "held free");
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(Held({0, 1}), "free free");
    EXPECT_EQ(Trace(), HEADER + ENTER + SetLock(1) + LockFailed(0) + Retry(0, 4) + EXIT);
  }
}

// Contention on the top rung: nothing was held before it, so nothing is
// released when it is given up.
TEST_F(MapLock, GivingUpOnTheTopRung) {
  for (const char *wait : {"SleepingLockWait=1\nTimeDelay=40\n", "SleepingLockWait=0\nTimeDelay=40\n",
                           "SleepingLockWait=1\n"}) {
    SCOPED_TRACE(wait);
    ClearTrace();
    Settings(std::string("LockTreeDepth=2\nLockRetries=2\nTraceLocks=7\n") + wait);
    Child holder;
    kortest::StartHolder(&holder, lockPath_, kor::FILE_SHARE_DENY_NONE, {1});
    ASSERT_EQ(holder.Receive(), "ready");
    HandMadeBlock block(lockPath_);
    EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_BUSY);
    EXPECT_EQ(Held({0}), "free");
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(Trace(), HEADER + ENTER + LockFailed(1) + Retry(1, 3) + EXIT);
  }
}

// LockRetries 0 allows 255 failures: the 256th ends the climb. With one
// rung, no delays (TimeDelay 0, MinDelay 0) and that rung held elsewhere.
TEST_F(MapLock, RetriesOfZeroMeanTwoHundredFiftyFive) {
  Settings("LockTreeDepth=1\nLockRetries=0\nMinDelay=0\nTraceLocks=1\n");
  Child holder;
  kortest::StartHolder(&holder, lockPath_, kor::FILE_SHARE_DENY_NONE, {0});
  ASSERT_EQ(holder.Receive(), "ready");
  HandMadeBlock block(lockPath_);
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_BUSY);
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(Trace(), HEADER + Retry(0, 256));
}

// Two handles of one process exclude each other like two processes.
TEST_F(MapLock, TwoHandlesOfOneProcessExcludeEachOther) {
  Settings("LockTreeDepth=2\nLockRetries=2\n");
  HandMadeBlock first(lockPath_);
  HandMadeBlock second(lockPath_);
  ASSERT_EQ(kor::Code(kor::SetMapLock(first.block, 0)), KOR_OK);
  EXPECT_EQ(kor::Code(kor::SetMapLock(second.block, 0)), KOR_BUSY);
  EXPECT_EQ(kor::Code(kor::SetMapLock(second.block, 1000)), KOR_OK);
  EXPECT_EQ(kor::Code(kor::SetMapLock(first.block, 1000)), KOR_BUSY);
  EXPECT_EQ(kor::Code(kor::ClearMapLock(first.block, 1000)), 158) << "first does not hold it";
  EXPECT_EQ(kor::Code(kor::ClearMapLock(first.block, 0)), KOR_OK);
  EXPECT_EQ(kor::Code(kor::SetMapLock(second.block, 0)), KOR_OK);
  EXPECT_EQ(Held({0, 1, 1000}), "held free held");
}

TEST_F(MapLock, SingleByteOnAHeldByteFailsOnceAndTracesNothing) {
  Settings("TraceLocks=15\n");
  Child holder;
  kortest::StartHolder(&holder, lockPath_, kor::FILE_SHARE_DENY_NONE, {4711});
  ASSERT_EQ(holder.Receive(), "ready");
  HandMadeBlock block(lockPath_);
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 4711)), KOR_BUSY);
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 4712)), KOR_OK);
  EXPECT_EQ(Held({4711, 4712}), "held held");
  EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 4712)), KOR_OK);
  EXPECT_EQ(Held({4712}), "free");
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(MapLock, ReleaseOfAByteNotHeldTriesFiveTimes) {
  Settings("TraceLocks=7\n");
  HandMadeBlock block(lockPath_);
  EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 5)), 158);
  EXPECT_EQ(Trace(), "  $$$$$ ULOCK FAIL RETRYS 6 @ 5 $$$$$\r\n");
  ClearTrace();
  EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 0)), 158);
  EXPECT_EQ(Trace(), "  $$$$$ ULOCK FAIL RETRYS 6 @ 0 $$$$$\r\n" + UNLOCK_0 + CLEAR);
}

TEST_F(MapLock, DriveWithoutByteLocksRefusesEverything) {
  Settings("TraceLocks=15\n");
  HandMadeBlock block(lockPath_);
  block->lockSupport = 3;
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_DOS_ERROR);
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 1000)), KOR_DOS_ERROR);
  EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 0)), KOR_DOS_ERROR);
  EXPECT_EQ(Held({0, 1, 1000}), "free free free");
  EXPECT_EQ(Trace(), "");
}

TEST_F(MapLock, ARejectedHandleIsABadDataset) {
  Settings("LockTreeDepth=2\nLockRetries=1\nMinDelay=0\n");
  HandMadeBlock block(lockPath_);
  kor::FileHandle real = block->lockFile;
  block->lockFile = 4242;
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 1000)), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 1000)), KOR_BAD_DATASET_NUMBER);
  block->lockFile = real;
}

TEST_F(MapLock, EveryAttemptRecordsItsTime) {
  HandMadeBlock block(lockPath_);
  kor::tLastLockTick = 0;
  uint32_t before = kor::plat::TickCount();
  EXPECT_EQ(kor::LockRange(block->lockFile, 7, 1, kor::LockAction::kLock), 0);
  EXPECT_LT(kor::tLastLockTick - before, 60000u);
  kor::tLastLockTick = 0;
  EXPECT_EQ(kor::LockRange(block->lockFile, 8, 1, kor::LockAction::kUnlock), 158) << "failures record it too";
  EXPECT_NE(kor::tLastLockTick, 0u);
  EXPECT_EQ(kor::LockRange(block->lockFile, 7, 1, kor::LockAction::kLock), 33);
  EXPECT_EQ(kor::LockRange(block->lockFile, 7, 1, kor::LockAction::kUnlock), 0);
}

// What a thread notes as its hold of the map lock (the journal's look for
// a dead writer, the header read under the lock) must never match another
// thread's hold: two threads that take and release the lock equally often
// never show the same turn, and each take and release moves it.
TEST_F(MapLock, NoTwoThreadsShareATurnOfTheLock) {
  HandMadeBlock block(lockPath_);
  const auto climbs = [&](int times) {
    std::vector<uint64_t> turns{kor::MapLockTurns()};
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(kor::Code(kor::SetMapLock(block.block, 0)), KOR_OK);
      turns.push_back(kor::MapLockTurns());
      EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, 0)), KOR_OK);
      turns.push_back(kor::MapLockTurns());
    }
    return turns;
  };
  std::vector<uint64_t> first, second;
  std::thread([&] { first = climbs(3); }).join();
  std::thread([&] { second = climbs(3); }).join();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_NE(first[i], second[i]) << i;
    if (i > 0) {
      EXPECT_NE(first[i], first[i - 1]) << i;
    }
  }
}

}  // namespace

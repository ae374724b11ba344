// The five lock settings read at attach, their defaults and adjustments,
// and the summary that attach writes to the trace.
#include <string>

#include <gtest/gtest.h>

#include "files/group_cache.h"

#include "lock_fixture.h"

namespace {

using kor::gLockSettings;
using kortest::TempDir;

// The members stand in the order that the brace lists below use: {0, 0, 3, 2, 8000} means no
// tracing, no time delay, a minimum delay of 3, a tree depth of 2 and 8000 retries. A change of
// order here changes the meaning of each expected value.
struct Settings {
  uint16_t traceLocks;
  uint32_t timeDelay;
  uint32_t minDelay;
  uint32_t lockTreeDepth;
  uint16_t lockRetries;
};

Settings Current() {
  return {gLockSettings.traceLocks, gLockSettings.timeDelay, gLockSettings.minDelay,
          gLockSettings.lockTreeDepth, gLockSettings.lockRetries};
}

void ExpectSettings(const Settings &expected) {
  Settings now = Current();
  EXPECT_EQ(now.traceLocks, expected.traceLocks);
  EXPECT_EQ(now.timeDelay, expected.timeDelay);
  EXPECT_EQ(now.minDelay, expected.minDelay);
  EXPECT_EQ(now.lockTreeDepth, expected.lockTreeDepth);
  EXPECT_EQ(now.lockRetries, expected.lockRetries);
}

// The settings file is chosen through the environment, which outlives a test, so TearDown clears
// both variables; otherwise a later test would inherit paths into this test's directory.
class Configuration : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("KORBASE_TRACE");
    unsetenv("KORBASE_INI");
  }
  TempDir dir_;
};

TEST_F(Configuration, MissingFileOrSectionGivesTheDefaults) {
  setenv("KORBASE_INI", dir_.File("absent.ini").c_str(), 1);
  kor::LoadLockSettings();
  ExpectSettings({0, 0, 3, 2, 8000});

  // The file exists but holds only a foreign section, so its 7 and 5 must not replace the defaults
  // 2 and 8000.
  kortest::WriteFileBytes(dir_.File("other.ini"), "[Elsewhere]\nLockTreeDepth=7\nLockRetries=5\n");
  setenv("KORBASE_INI", dir_.File("other.ini").c_str(), 1);
  kor::LoadLockSettings();
  ExpectSettings({0, 0, 3, 2, 8000});
}

TEST_F(Configuration, ValuesAreReadAndAdjusted) {
  struct Case {
    std::string lines;
    Settings expected;
  };
  // Each case names only some settings, and the others must be back at their defaults although the
  // case before may have changed them. A depth of 0 becomes 2, 1 to 20 stay, and more becomes 20.
  // The 16-bit settings wrap: 70000 - 65536 = 4464 and 65538 - 65536 = 2.
  const Case cases[] = {
      {"TraceLocks=5\nTimeDelay=250\nMinDelay=7\nLockTreeDepth=4\nLockRetries=100\n",
       {5, 250, 7, 4, 100}},
      {"LockTreeDepth=0\n", {0, 0, 3, 2, 8000}},
      {"LockTreeDepth=1\n", {0, 0, 3, 1, 8000}},
      {"LockTreeDepth=20\n", {0, 0, 3, 20, 8000}},
      {"LockTreeDepth=21\n", {0, 0, 3, 20, 8000}},
      {"LockTreeDepth=1000\n", {0, 0, 3, 20, 8000}},
      {"LockTreeDepth=-1\n", {0, 0, 3, 20, 8000}},  // compared as unsigned
      {"LockRetries=70000\n", {0, 0, 3, 2, 4464}},  // its low 16 bits
      {"LockRetries=65535\n", {0, 0, 3, 2, 65535}},
      {"LockRetries=0\n", {0, 0, 3, 2, 0}},         // the ladder reads 0 as 255
      {"TraceLocks=65538\n", {2, 0, 3, 2, 8000}},
      {"MinDelay=0\nTimeDelay=4000000000\n", {0, 4000000000u, 0, 2, 8000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    kortest::UseSettings(dir_, c.lines);
    ExpectSettings(c.expected);
  }
}

// The budget for copies of whole groups that each open in mode 0 or 1
// takes; attach reads it with the lock settings.
TEST_F(Configuration, GroupCacheKilobytesIsReadAtAttach) {
  // The budget is a process-wide global, so it is put back at the end for the tests that follow.
  // The checks in the loop are EXPECTs, which do not return early and skip that step.
  const uint32_t saved = kor::gGroupCacheKilobytes;
  struct Case {
    std::string lines;
    uint32_t expected;
  } cases[] = {
      {"", 65536},
      {"GroupCacheKilobytes=0\n", 0},
      {"groupcachekilobytes=32768\n", 32768},
      {"LockTreeDepth=1\n", 65536},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    kortest::UseSettings(dir_, c.lines);
    kor::ProcessAttach();
    EXPECT_EQ(kor::gGroupCacheKilobytes, c.expected);
  }
  kor::gGroupCacheKilobytes = saved;
}

TEST_F(Configuration, AttachWritesTheSummaryWhenTracing) {
  std::string trace = kortest::UseTraceFile(dir_);
  kortest::UseSettings(dir_, "TraceLocks=16\nTimeDelay=40\nMinDelay=5\nLockTreeDepth=0\n"
                             "LockRetries=70000\n");
  kor::ProcessAttach();
  // The summary shows the settings after adjustment, not the file's text: depth 0 appears as 2 and
  // 70000 retries as 4464. The lock time is printed as a signed number, hence the cast.
  EXPECT_EQ(kortest::ReadFileBytes(trace),
            "\r\nTree Depth = 2\r\n"
            "Retries    = 4464\r\n"
            "TimeDelay  = 40\r\n"
            "MinDelay   = 5\r\n"
            "LockTime   = " +
                std::to_string(static_cast<int32_t>(kor::tLastLockTick)) + "\r\n");
  // Unsigned subtraction gives the right distance even when the tick counter has wrapped past zero
  // in between.
  uint32_t sinceAttach = kor::plat::TickCount() - kor::tLastLockTick;
  EXPECT_LT(sinceAttach, 60000u) << "the lock clock starts at attach";
}

TEST_F(Configuration, AttachWithoutTracingWritesNothing) {
  std::string trace = kortest::UseTraceFile(dir_);
  // The depth of 9 proves that attach did load this file, so the empty trace comes from
  // TraceLocks=0.
  kortest::UseSettings(dir_, "TraceLocks=0\nLockTreeDepth=9\n");
  kor::ProcessAttach();
  EXPECT_EQ(kortest::ReadFileBytes(trace), "");
  EXPECT_EQ(gLockSettings.lockTreeDepth, 9u);
}

}  // namespace

// Which opens of one dataset can coexist between processes, and kill and
// the map lock against another process.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "helpers/life_agent.h"
#include "korbase.h"
#include "files/map_lock.h"
#include "support/test_support.h"

namespace {

using kortest::LifeAgent;
using kortest::ReadFileBytes;
using kortest::Str;
using kortest::TempDir;

// A fresh dataset in a temporary directory of its own, created by the test process. dir has to
// stay declared ahead of base, whose initializer calls it. The constructor uses EXPECT_EQ because
// ASSERT_EQ contains a return that a constructor does not allow, so a failed create is recorded
// and the test goes on.
struct Dataset {
  TempDir dir;
  std::string base = dir.File("shared");
  Dataset() {
    Str name(base), defs("%X8$");
    int16_t k = 10, g = 2048, n = 4, o = 0;
    EXPECT_EQ(KorCreate(&name, &k, &g, &n, &o, &defs), KOR_OK);
  }
  int16_t Open(int16_t mode, KorHandle *h) const {
    Str name(base);
    int16_t cache = 0;
    return KorOpen(&name, &cache, &mode, h);
  }
  std::string OpenCommand(int mode) const { return "open " + base + " " + std::to_string(mode) + " 0"; }
  // Maps each file name to its full contents. The map is ordered by name, so two snapshots compare
  // equal whatever order the directory was listed in, and a deleted, added or altered file makes
  // them differ.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
      files[e.path().filename().string()] = ReadFileBytes(e.path().string());
    }
    return files;
  }
};

TEST(DatasetSharing, OpenModesBetweenTwoProcesses) {
  // held[m][n]: whether a process may open in mode n while another holds
  // the dataset in mode m. Readers share; mode 1 shares with nothing; a
  // mode-0 reader and a mode-3 writer exclude each other.
  const bool allowed[4][4] = {
      {true, false, true, false},
      {false, false, false, false},
      {true, false, true, true},
      {false, false, true, true},
  };
  Dataset ds;
  // The agent process is the holder (row) and the test process the opener (column): with held 2
  // and mode 3 the open must succeed, with held 0 and mode 3 it must fail.
  for (int held = 0; held < 4; ++held) {
    LifeAgent agent;
    ASSERT_EQ(agent.AskCode(ds.OpenCommand(held)), KOR_OK);
    for (int mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE("held in mode " + std::to_string(held) + ", opening in " + std::to_string(mode));
      KorHandle h = 0;
      int16_t code = ds.Open(static_cast<int16_t>(mode), &h);
      if (allowed[held][mode]) {
        EXPECT_EQ(code, KOR_OK);
        // Closed at once, so that the next column meets the agent's hold alone.
        EXPECT_EQ(KorClose(&h), KOR_OK);
      } else {
        EXPECT_TRUE(code == KOR_ACCESS_DENIED || code == KOR_DOS_ERROR) << code;
        EXPECT_EQ(h, 0);
      }
    }
    // The dataset is shared by all rows, so this hold must end before the next agent opens it in
    // another mode.
    EXPECT_EQ(agent.AskCode("close"), KOR_OK);
  }
}

TEST(DatasetSharing, ExclusiveOpenIsRefusedWithAccessDenied) {
  Dataset ds;
  LifeAgent agent;
  ASSERT_EQ(agent.AskCode(ds.OpenCommand(MODE_SHARED_READ)), KOR_OK);
  KorHandle h = 0;
  EXPECT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_ACCESS_DENIED);
}

TEST(DatasetSharing, TwoSharedWritersKeepOutAThirdExclusiveOpen) {
  Dataset ds;
  LifeAgent first, second;
  ASSERT_EQ(first.AskCode(ds.OpenCommand(MODE_SHARED_UPDATE)), KOR_OK);
  ASSERT_EQ(second.AskCode(ds.OpenCommand(MODE_SHARED_UPDATE)), KOR_OK);
  KorHandle h = 0;
  EXPECT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_ACCESS_DENIED);
  LifeAgent third;
  EXPECT_EQ(third.AskCode(ds.OpenCommand(MODE_EXCLUSIVE)), KOR_ACCESS_DENIED);
  // The writers leave one at a time: a close gives up only that process's own hold, so the
  // exclusive open succeeds only after the second one.
  EXPECT_EQ(first.AskCode("close"), KOR_OK);
  EXPECT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_ACCESS_DENIED) << "one writer is still there";
  EXPECT_EQ(second.AskCode("close"), KOR_OK);
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  EXPECT_EQ(KorClose(&h), KOR_OK);
}

TEST(DatasetSharing, ExclusiveHolderKeepsEveryOtherProcessOut) {
  Dataset ds;
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  LifeAgent agent;
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_NE(agent.AskCode(ds.OpenCommand(mode)), KOR_OK);
  }
  EXPECT_EQ(KorClose(&h), KOR_OK);
  EXPECT_EQ(agent.AskCode(ds.OpenCommand(MODE_EXCLUSIVE)), KOR_OK);
  EXPECT_EQ(agent.AskCode("close"), KOR_OK);
}

TEST(DatasetSharing, KillIsRefusedWhileAnotherProcessHasTheDatasetOpen) {
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    // Made anew for each mode, since the kill at the end deletes its files.
    Dataset ds;
    LifeAgent agent;
    ASSERT_EQ(agent.AskCode(ds.OpenCommand(mode)), KOR_OK);
    // Taken after the agent's open, so whatever that open did to the files is already part of the
    // snapshot.
    auto before = ds.Files();
    Str name(ds.base);
    EXPECT_EQ(KorKill(&name), KOR_ACCESS_DENIED);
    EXPECT_EQ(ds.Files(), before) << "nothing deleted";
    EXPECT_EQ(agent.AskCode("close"), KOR_OK);
    EXPECT_EQ(KorKill(&name), KOR_OK);
    EXPECT_TRUE(std::filesystem::is_empty(ds.dir.path()));
  }
}

TEST(DatasetSharing, KillByAnotherProcessAfterTheLastClose) {
  Dataset ds;
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_SHARED_UPDATE, &h), KOR_OK);
  LifeAgent agent;
  EXPECT_EQ(agent.AskCode("kill " + ds.base), KOR_ACCESS_DENIED);
  EXPECT_EQ(KorClose(&h), KOR_OK);
  EXPECT_EQ(agent.AskCode("kill " + ds.base), KOR_OK);
  EXPECT_TRUE(std::filesystem::is_empty(ds.dir.path()));
}

TEST(DatasetSharing, OpenWaitsForTheMapLockAndGivesUpBusy) {
  Dataset ds;
  LifeAgent agent;
  ASSERT_EQ(agent.AskCode(ds.OpenCommand(MODE_SHARED_UPDATE)), KOR_OK);
  // The agent now has the dataset open and holds the map lock too. Both modes tried below can
  // coexist with its open, so the lock alone accounts for KOR_BUSY.
  ASSERT_EQ(agent.AskCode("maplock"), KOR_OK);
  // Few retries, so that the five attempts of the open end soon.
  kor::LockSettings saved = kor::gLockSettings;
  // With 2 retries a climb for the lock ends at its third failure.
  kor::gLockSettings.lockRetries = 2;
  kor::gLockSettings.timeDelay = 0;
  kor::gLockSettings.minDelay = 0;
  for (int16_t mode : {MODE_SHARED_READ, MODE_SHARED_UPDATE}) {
    SCOPED_TRACE(mode);
    KorHandle h = 0;
    EXPECT_EQ(ds.Open(mode, &h), KOR_BUSY);
    EXPECT_EQ(h, 0);
  }
  // Only the lock is let go; the agent still has the dataset open while the next open succeeds.
  ASSERT_EQ(agent.AskCode("mapunlock"), KOR_OK);
  KorHandle h = 0;
  EXPECT_EQ(ds.Open(MODE_SHARED_READ, &h), KOR_OK);
  EXPECT_EQ(KorClose(&h), KOR_OK);
  kor::gLockSettings = saved;
}

}  // namespace

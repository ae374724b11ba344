// Processes that die by SIGKILL while they share a dataset: between
// operations, while they hold or wait for the map lock, and at exact
// points inside a split or a group removal (the share_agent program stops
// itself at a chosen write of the library). Nothing of a dead process may
// keep the others out, and what it leaves on disk must either be a sound
// dataset or be shown by KorVal and repaired by KorFix.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "files/map_lock.h"
#include "sharing_fixture.h"

namespace {

using kortest::Str;
using sharetest::Agent;
using sharetest::RunAgent;
using sharetest::SharedSet;
using shareagent::Pattern;

constexpr int KILLED = 128 + SIGKILL;

std::string Key(int i) {
  char key[8];
  std::snprintf(key, sizeof key, "k%02d", i);
  return key;
}

// k00 to k14, 300 bytes each, written in ascending order from one group:
// five full groups in slots 1 to 5, in key order, no spare slot.
std::vector<std::string> FillScript() {
  std::vector<std::string> script = {"open 3"};
  for (int i = 0; i < 15; ++i) script.push_back("put " + Key(i) + " 300 1");
  script.push_back("close");
  return script;
}

std::map<std::string, std::string> Filled() {
  std::map<std::string, std::string> records;
  for (int i = 0; i < 15; ++i) records[Key(i)] = Pattern(Key(i), 300, 1);
  return records;
}

// Whether this process can open the dataset exclusively: only when no
// other open of it, and no sharing state of a dead one, is left.
int16_t OpenExclusively(const std::string &name) {
  SharedSet probe;
  probe.name = name;
  int16_t code = probe.Open(MODE_EXCLUSIVE);
  if (code == KOR_OK) probe.Close();
  return code;
}

// ---- Between operations and around the map lock -------------------------------

struct IdleCase {
  const char *name;
  std::vector<std::string> beforeKill;  // after the fill; the agent then sleeps
};

void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

class SharingKilledIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(SharingKilledIdle, LeavesNoLockNoSharingStateAndASoundDataset) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  RunAgent(ds.dir, ds.name, FillScript());

  const std::string ready = ds.dir.File("ready");
  std::vector<std::string> script = GetParam().beforeKill;
  script.push_back("touch " + ready);
  script.push_back("sleep 60000");
  Agent agent = sharetest::StartAgent(ds.dir, ds.name, script);
  ASSERT_TRUE(sharetest::WaitForFile(ready)) << kortest::ReadFileBytes(agent.output);
  EXPECT_EQ(KILLED, sharetest::KillAgent(&agent));

  // The dead process's opens and locks went with it: an exclusive open
  // works at once, and so does every shared writer's map lock.
  EXPECT_EQ(KOR_OK, OpenExclusively(ds.name));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
  EXPECT_EQ(0, kor::LockRange(ds.block()->lockFile, 0, 1, kor::LockAction::kLock));
  kor::LockRange(ds.block()->lockFile, 0, 1, kor::LockAction::kUnlock);
  EXPECT_EQ(KOR_OK, ds.Put("new", 40, 7));
  ds.Close();

  std::map<std::string, std::string> expect = Filled();
  expect["new"] = Pattern("new", 40, 7);
  std::map<std::string, std::string> records;
  EXPECT_EQ("", sharetest::CheckClosedDataset(ds.name, &records));
  EXPECT_TRUE(expect == records);
  const kor::MapHeader h = sharetest::DiskHeader(ds.name);
  EXPECT_EQ(sharetest::CleanReport(h.groupCount, h.groupCount + h.spareGroups), sharetest::Validate(ds.name));
}

INSTANTIATE_TEST_SUITE_P(
    States, SharingKilledIdle,
    ::testing::Values(IdleCase{"SharedUpdate", {"open 3", "get k03"}},
                      IdleCase{"SharedRead", {"open 2", "walk 0 keys"}},
                      IdleCase{"ExclusiveAfterFlush", {"open 1", "put k07 300 1", "flush"}},
                      IdleCase{"HoldingTheMapLock", {"open 3", "lock"}}),
    [](const ::testing::TestParamInfo<IdleCase> &info) { return std::string(info.param.name); });

// In mode 1 changes wait in memory (the buffered group, and the header
// while the table stays as it is) until a flush or the close. A writer
// killed after a flush keeps everything flushed; what it changed since may
// be on disk in part (a group written when the buffer moved on, a split
// written at once) and needs KorFix, after which each unflushed change is
// there whole or not at all.
TEST(SharingKilledExclusive, KeepsWhatWasFlushedAndKorFixSettlesTheRest) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  RunAgent(ds.dir, ds.name, FillScript());
  const std::string ready = ds.dir.File("ready");
  Agent agent = sharetest::StartAgent(
      ds.dir, ds.name,
      {"open 1", "put k03 300 2", "delete k09", "flush", "put k11 300 2", "delete k05",
       "put k07 120 2", "touch " + ready, "sleep 60000"});
  ASSERT_TRUE(sharetest::WaitForFile(ready)) << kortest::ReadFileBytes(agent.output);
  EXPECT_EQ(KILLED, sharetest::KillAgent(&agent));

  EXPECT_EQ(KOR_OK, OpenExclusively(ds.name));
  EXPECT_EQ(KOR_OK, sharetest::Fix(ds.name));
  std::map<std::string, std::string> records;
  EXPECT_EQ("", sharetest::CheckRebuiltDataset(ds.name, &records));
  std::map<std::string, std::string> flushed = Filled();
  flushed["k03"] = Pattern("k03", 300, 2);
  flushed.erase("k09");
  for (const auto &[key, data] : flushed) {
    SCOPED_TRACE(key);
    if (key == "k05" && records.count(key) == 0) continue;  // its delete may have landed
    ASSERT_EQ(records.count(key), 1u);
    if (key == "k11") {
      EXPECT_TRUE(records[key] == data || records[key] == Pattern(key, 300, 2));
    } else if (key == "k07") {
      EXPECT_TRUE(records[key] == data || records[key] == Pattern(key, 120, 2));
    } else {
      EXPECT_TRUE(records[key] == data);
    }
  }
  EXPECT_EQ(records.count("k09"), 0u);
  const kor::MapHeader h = sharetest::DiskHeader(ds.name);
  EXPECT_EQ(h.userRecordCount, records.size());
}

TEST(SharingKilledWaiting, AProcessKilledOnTheLadderFreesItsRung) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  RunAgent(ds.dir, ds.name, FillScript());
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
  kor::DatasetControlBlock *b = ds.block();
  // This process holds the map lock; the agent's put climbs to rung 1 and
  // waits there for byte 0.
  const std::string go = ds.dir.File("go");
  Agent waiter = sharetest::StartAgent(ds.dir, ds.name, {"open 3", "wait " + go, "put zz 10 1"});
  ASSERT_TRUE(sharetest::WaitForLine(waiter, "open 0"));
  ASSERT_EQ(KOR_OK, kor::Code(kor::SetMapLock(b, 0)));
  kortest::WriteFileBytes(go, "go");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool onRung = false;
  while (!onRung && std::chrono::steady_clock::now() < until) {
    uint16_t code = kor::LockRange(b->lockFile, 1, 1, kor::LockAction::kLock);
    if (code == 0) kor::LockRange(b->lockFile, 1, 1, kor::LockAction::kUnlock);
    onRung = code == kor::plat::kErrLockViolation;
  }
  ASSERT_TRUE(onRung);
  EXPECT_EQ(KILLED, sharetest::KillAgent(&waiter));
  EXPECT_EQ(0, kor::LockRange(b->lockFile, 1, 1, kor::LockAction::kLock));
  kor::LockRange(b->lockFile, 1, 1, kor::LockAction::kUnlock);
  ASSERT_EQ(KOR_OK, kor::Code(kor::ClearMapLock(b, 0)));
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(GET_FIND | RETURN_PACKED, "zz").code);
}

// ---- Inside a split or a removal ----------------------------------------------

struct CrashPoint {
  const char *name;
  std::vector<std::string> setup;   // run to its end after the fill
  std::vector<std::string> crash;   // ends with the agent killed by its trap
  std::string inFlight;             // the key of the operation cut short
  uint32_t length = 300;            // and the record it was putting (if any)
};

void PrintTo(const CrashPoint &c, std::ostream *os) { *os << c.name; }

class SharingKilledInside : public ::testing::TestWithParam<CrashPoint> {};

// What a crash at that point leaves: a dataset the others can open and
// read; and either sound files, or a KorVal report that shows damage and a
// KorFix after which the files are sound and hold every record but the one
// in flight (which is then there whole, old or new, or absent).
TEST_P(SharingKilledInside, LeavesADatasetThatIsSoundOrShownAndRepaired) {
  const CrashPoint &point = GetParam();
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  RunAgent(ds.dir, ds.name, FillScript());
  std::map<std::string, std::string> expect = Filled();
  if (!point.setup.empty()) RunAgent(ds.dir, ds.name, point.setup);
  for (const std::string &line : point.setup) {
    if (line.rfind("delete ", 0) == 0) expect.erase(line.substr(7));
  }

  Agent agent = sharetest::StartAgent(ds.dir, ds.name, point.crash);
  ASSERT_EQ(KILLED, sharetest::WaitAgent(&agent)) << "the trap did not spring: "
                                                  << kortest::ReadFileBytes(agent.output);

  // Others get in, and a walk ends.
  EXPECT_EQ(KOR_OK, OpenExclusively(ds.name));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_READ));
  int steps = 0;
  ds.Bof();
  while (ds.Get(GET_NEXT | RETURN_KEYS).code == KOR_OK && steps < 1000) ++steps;
  EXPECT_LT(steps, 1000);
  ds.Close();

  std::map<std::string, std::string> records;
  const std::string problem = sharetest::CheckClosedDataset(ds.name, &records);
  if (!problem.empty()) {
    const kor::MapHeader h = sharetest::DiskHeader(ds.name);
    EXPECT_NE(sharetest::CleanReport(h.groupCount, h.groupCount + h.spareGroups), sharetest::Validate(ds.name))
        << "KorVal does not show what the crash left: " << problem;
    EXPECT_EQ(KOR_OK, sharetest::Fix(ds.name));
    EXPECT_EQ("", sharetest::CheckRebuiltDataset(ds.name, &records)) << "after KorFix; before it: " << problem;
  }
  auto inFlight = records.find(point.inFlight);
  if (inFlight != records.end()) {
    const bool old = expect.count(point.inFlight) == 1 && inFlight->second == expect[point.inFlight];
    const bool fresh = inFlight->second == Pattern(point.inFlight, point.length, 2);
    EXPECT_TRUE(old || fresh) << "the record in flight is neither its old nor its new version";
    records.erase(inFlight);
  }
  expect.erase(point.inFlight);
  EXPECT_TRUE(expect == records) << "records lost or changed by the crash";
}

INSTANTIATE_TEST_SUITE_P(
    Points, SharingKilledInside,
    ::testing::Values(
        // A growing split writes its new group and first-key record before
        // the table names them: killed between, the files are one slot
        // longer than the table says.
        CrashPoint{"GrowingSplitBeforeItsTable", {}, {"open 3", "trap .krm 0 1 kill", "put k14a 300 2"}, "k14a"},
        // A removal that has not yet moved the highest group changed
        // nothing on disk.
        CrashPoint{"RemovalBeforeItMovesAGroup",
                   {"open 3", "delete k00", "delete k01", "close"},
                   {"open 3", "trap .krd 0 1 kill", "delete k02"},
                   "k02"}),
    [](const ::testing::TestParamInfo<CrashPoint> &info) { return std::string(info.param.name); });

// Points where the files are left unsound: KorVal's walk over the live
// groups in table order shows what each case leaves, and KorFix mends it.
INSTANTIATE_TEST_SUITE_P(
    Repaired, SharingKilledInside,
    ::testing::Values(
        // A split in the first half of a group writes the table and its new
        // group (the tail) but keeps the shortened group in its buffer
        // until the operation ends: killed in between, the tail is in both
        // groups, so keys run backwards between them. KorVal reports keys
        // not above the previous group; KorFix drops the second copy.
        CrashPoint{"FrontSplitAfterItsTable", {}, {"open 3", "trap .krm 0 1 kill-after", "put a 300 2"}, "a"},
        // The same at the end of the last group: the new group is empty on
        // disk: an empty group among several, which KorVal reports and
        // KorFix drops.
        CrashPoint{"AppendSplitAfterItsTable", {}, {"open 3", "trap .krm 0 1 kill-after", "put k14a 300 2"}, "k14a"},
        // A removal writes the highest group into the freed slot before the
        // table drops the freed slot: killed in between, that group is in
        // the table twice (once in group 1's place, so the search misses
        // records). KorVal reports the repeated keys; KorFix drops the copy
        // in the higher slot, which leaves the live slots 1 .. groupCount.
        CrashPoint{"RemovalBeforeItsTable",
                   {"open 3", "delete k00", "delete k01", "close"},
                   {"open 3", "trap .krm 0 1 kill", "delete k02"},
                   "k02"},
        // A removal that shrinks the files writes its table before
        // DeleteRecord has lowered recordCount for the record it removed:
        // killed before the files are cut, the header counts a record the
        // groups no longer hold; KorFix counts the records again from the
        // entries.
        CrashPoint{"ShrinkBeforeTheFilesAreCut",
                   {"open 3", "delete k00", "delete k01", "delete k02", "delete k03", "delete k04", "close"},
                   {"open 3", "trap .krm 0 1 kill-after", "delete k05"},
                   "k05"},
        // A record of three groups, cut off at its second growing split:
        // the group the first split made is empty on disk (the pieces were
        // still in the buffer), as in AppendSplitAfterItsTable; KorFix also
        // drops the pieces that lost the rest of their record.
        CrashPoint{"LongRecordBetweenItsSplits", {}, {"open 3", "trap .krd + 2 kill", "put k14a 3000 2"}, "k14a",
                   3000}),
    [](const ::testing::TestParamInfo<CrashPoint> &info) { return std::string(info.param.name); });

// ---- Killed at a random moment ---------------------------------------------------

// Non-printing bytes (the key prefixes) as \xNN.
std::string Printable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// A writer killed at a random moment, round after round, each round on a
// sound dataset of its own: whatever the kill leaves, the next process
// gets in (after a KorFix when it cannot open), KorVal reports, and a walk
// ends. The figures say how often a kill left unsound files, and what.
TEST(SharingKilledAtRandom, TheNextProcessAlwaysGetsIn) {
  std::mt19937 random(77);
  int unsound = 0, fixed = 0;
  const int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SharedSet ds;
    ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
    RunAgent(ds.dir, ds.name, FillScript());
    std::vector<std::string> script = {"open 3"};
    for (int op = 0; op < 400; ++op) {
      const std::string key = Key(std::uniform_int_distribution<int>(0, 59)(random));
      if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
        script.push_back("delete " + key);
      } else {
        const uint32_t length = std::uniform_int_distribution<uint32_t>(0, 2500)(random);
        script.push_back("put " + key + " " + std::to_string(length) + " " + std::to_string(round * 1000 + op));
      }
    }
    Agent agent = sharetest::StartAgent(ds.dir, ds.name, script);
    // Somewhere among the first few hundred operations.
    const size_t lines = std::uniform_int_distribution<size_t>(5, 300)(random);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sharetest::Lines(agent).size() < lines && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sharetest::KillAgent(&agent);

    const std::string problem = sharetest::CheckClosedDataset(ds.name);
    if (!problem.empty()) {
      ++unsound;
      std::printf("[ round %2d ] the kill left: %s\n", round, Printable(problem).c_str());
    }
    if (ds.Open(MODE_SHARED_UPDATE) != KOR_OK) {
      ++fixed;
      ASSERT_EQ(KOR_OK, sharetest::Fix(ds.name));
      ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
    }
    int steps = 0;
    ds.Bof();
    while (ds.Get(GET_NEXT | RETURN_KEYS).code == KOR_OK && steps < 1000) ++steps;
    EXPECT_LT(steps, 1000);
    ds.Close();
    EXPECT_EQ(KOR_OK, OpenExclusively(ds.name));
    int16_t code = -1;
    sharetest::Validate(ds.name, &code);
    EXPECT_EQ(KOR_OK, code);
  }
  std::printf("[ figures  ] %d rounds of a writer killed at a random moment; %d left unsound files; %d times "
              "the dataset could not be opened until KorFix\n",
              rounds, unsound, fixed);
}

}  // namespace

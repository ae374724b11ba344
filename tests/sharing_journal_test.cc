// The undo journal between processes: who rolls a dead writer's change
// back (the next open, a reader that meets the moved counters), what is
// refused (a change that others wrote past), and the journal's place in
// the file set (made when first needed, gone with KorKill, never applied
// to a dataset made anew under the same name).
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "helpers/share_agent.h"
#include "sharing_fixture.h"
#include "dataset/dataset.h"
#include "files/journal.h"
#include "platform/fault.h"

namespace {

using sharetest::Agent;
using sharetest::SharedSet;
using shareagent::KeyedRecord;
using shareagent::KeyedSeedOf;

constexpr const char *DEFINITIONS = "X20$,X20$,$";

bool JournalHoldsAChange(const std::string &name) {
  const std::string bytes = kortest::FileExists(name + ".krj") ? kortest::ReadFileBytes(name + ".krj") : "";
  return bytes.size() >= 12 && bytes.compare(8, 4, "VALD") == 0;
}

// A dataset of ten keyed records of 300 bytes (seed = index + 1) in 1 KB
// groups.
void MakeTen(SharedSet *set) {
  ASSERT_EQ(KOR_OK, set->Create(1024, 1, DEFINITIONS, 12));
  ASSERT_EQ(KOR_OK, set->Open(MODE_EXCLUSIVE));
  for (int i = 0; i < 10; ++i) {
    const std::string key = "k0" + std::to_string(i);
    kortest::Str k(key), r(KeyedRecord(key, 300, static_cast<uint32_t>(i + 1)));
    int16_t options = PUT_PACKED;
    ASSERT_EQ(KOR_OK, KorPut(&set->handle, &k, &r, &options));
  }
  ASSERT_EQ(KOR_OK, set->Close());
}

// The seed of the record under key as this open reads it; -1 when absent,
// SEED_MIXED when it is not whole.
int64_t SeedAt(SharedSet *set, const std::string &key) {
  SharedSet::Read r = set->Get(GET_FIND | RETURN_PACKED, key);
  if (r.code == KOR_NOT_FOUND) return -1;
  if (r.code != KOR_OK) return shareagent::SEED_MIXED;
  return KeyedSeedOf(key, r.record);
}

// A writer killed just before its first write to the data file, in the
// middle of a replacement that spans three groups: its journal is valid and
// its raised counter published.
void KillInTheMiddle(SharedSet *set, const std::vector<std::string> &env = {}) {
  Agent writer = sharetest::StartAgent(set->dir, set->name,
                                       {"open 3", "trap .krd * 2 kill", "rput k04 2500 77", "close"}, env);
  ASSERT_EQ(128 + SIGKILL, sharetest::WaitAgent(&writer));
  ASSERT_TRUE(JournalHoldsAChange(set->name));
}

std::string WriteIni(const SharedSet &set, const std::string &text) {
  const std::string ini = set.dir.File("korbase.ini");
  kortest::WriteFileBytes(ini, "[Options]\n" + text);
  return "KORBASE_INI=" + ini;
}

// Every way of coming to the dataset after the kill finds it as it was
// before the replacement, the journal spent.
TEST(JournalRollback, TheNextOpenOfAnyModeUndoesADeadWritersChange) {
  for (int16_t mode : {MODE_READ, MODE_EXCLUSIVE, MODE_SHARED_READ, MODE_SHARED_UPDATE}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    SharedSet set;
    ASSERT_NO_FATAL_FAILURE(MakeTen(&set));
    const kor::MapHeader before = sharetest::DiskHeader(set.name);
    ASSERT_NO_FATAL_FAILURE(KillInTheMiddle(&set));
    const kor::MapHeader dead = sharetest::DiskHeader(set.name);
    ASSERT_NE(dead.changeCount, before.changeCount);  // the change was published
    ASSERT_EQ(KOR_OK, set.Open(mode));
    EXPECT_FALSE(JournalHoldsAChange(set.name));
    EXPECT_EQ(5, SeedAt(&set, "k04"));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(i + 1, SeedAt(&set, "k0" + std::to_string(i)));
    ASSERT_EQ(KOR_OK, set.Close());
    // Every process that saw the dead writer's counters re-reads.
    const kor::MapHeader after = sharetest::DiskHeader(set.name);
    EXPECT_GT(after.changeCount, dead.changeCount);
    EXPECT_GT(after.structureCount, dead.structureCount);
    EXPECT_EQ(after.recordCount, before.recordCount);
    EXPECT_EQ("", sharetest::CheckClosedDataset(set.name));
  }
}

// A reader that was open before the writer died takes the map lock when it
// meets the moved counters, and rolls the change back itself.
TEST(JournalRollback, AReaderOpenAlreadyUndoesTheChangeWhenItMeetsIt) {
  SharedSet set;
  ASSERT_NO_FATAL_FAILURE(MakeTen(&set));
  ASSERT_EQ(KOR_OK, set.Open(MODE_SHARED_READ));
  ASSERT_EQ(5, SeedAt(&set, "k04"));
  ASSERT_NO_FATAL_FAILURE(KillInTheMiddle(&set));
  EXPECT_EQ(5, SeedAt(&set, "k04"));
  EXPECT_FALSE(JournalHoldsAChange(set.name));
  ASSERT_EQ(KOR_OK, set.Bof(0));
  int walked = 0;
  while (set.Get(GET_NEXT | RETURN_KEYS).code == KOR_OK) ++walked;
  EXPECT_EQ(10, walked);
  ASSERT_EQ(KOR_OK, set.Close());
  EXPECT_EQ("", sharetest::CheckClosedDataset(set.name));
}

// A writer that meets another process's change re-reads the header under
// the map lock, and its change, begun in the same hold, saves that header
// as the map file's before-image without reading it again: the journal it
// dies with holds the header exactly as the file had it, and the rollback
// puts every record back.
TEST(JournalRollback, AChangeBegunAfterARefreshSavesTheHeaderTheFileHeld) {
  SharedSet set;
  ASSERT_NO_FATAL_FAILURE(MakeTen(&set));
  ASSERT_EQ(KOR_OK, set.Open(MODE_SHARED_UPDATE));
  const std::string ready = set.dir.File("ready"), go = set.dir.File("go");
  Agent writer = sharetest::StartAgent(set.dir, set.name,
                                       {"open 3", "get k00", "touch " + ready, "wait " + go,
                                        "trap .krd * 2 kill", "rput k04 2500 77", "close"});
  while (!kortest::FileExists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // This process's change moves the counters that the writer's copy holds.
  kortest::Str k("k10"), r(KeyedRecord("k10", 300, 11));
  int16_t options = PUT_PACKED;
  ASSERT_EQ(KOR_OK, KorPut(&set.handle, &k, &r, &options));
  const std::string header = kortest::ReadFileBytes(set.name + ".krm").substr(0, kor::MAP_HEADER_SIZE);
  kortest::WriteFileBytes(go, "x");
  ASSERT_EQ(128 + SIGKILL, sharetest::WaitAgent(&writer));
  ASSERT_TRUE(JournalHoldsAChange(set.name));
  // The journal's first record: its head, then the header's before-image.
  const std::string journal = kortest::ReadFileBytes(set.name + ".krj");
  const size_t imageAt = sizeof(kor::JournalHead) + sizeof(kor::JournalRecordHead);
  ASSERT_GE(journal.size(), imageAt + header.size());
  EXPECT_TRUE(journal.compare(imageAt, header.size(), header) == 0);
  EXPECT_EQ(5, SeedAt(&set, "k04"));
  EXPECT_EQ(11, SeedAt(&set, "k10"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i + 1, SeedAt(&set, "k0" + std::to_string(i)));
  ASSERT_EQ(KOR_OK, set.Close());
  EXPECT_EQ("", sharetest::CheckClosedDataset(set.name));
}

// A process that keeps no journal wrote after the writer died: undoing the
// dead change now would undo that process's work too, so the files are left
// as they are and the dataset is reported for KorFix, which settles it and
// takes the journal away.
TEST(JournalRollback, AChangeThatOthersWrotePastIsLeftForKorFix) {
  SharedSet set;
  ASSERT_NO_FATAL_FAILURE(MakeTen(&set));
  ASSERT_NO_FATAL_FAILURE(KillInTheMiddle(&set));
  const std::vector<std::string> noJournal = {WriteIni(set, "Journal=0\n")};
  const std::vector<std::string> lines =
      sharetest::RunAgent(set.dir, set.name, {"open 3", "rput k20 100 55", "close"}, noJournal);
  ASSERT_EQ((std::vector<std::string>{"open 0", "rput k20 0", "close 0"}), lines);
  const std::string map = kortest::ReadFileBytes(set.name + ".krm");
  const std::string data = kortest::ReadFileBytes(set.name + ".krd");
  for (int16_t mode : {MODE_READ, MODE_SHARED_UPDATE}) {
    EXPECT_EQ(kor::ERR_JOURNAL_OVERTAKEN, set.Open(mode));
  }
  EXPECT_EQ(map, kortest::ReadFileBytes(set.name + ".krm"));
  EXPECT_EQ(data, kortest::ReadFileBytes(set.name + ".krd"));
  EXPECT_TRUE(JournalHoldsAChange(set.name));
  EXPECT_EQ(KOR_OK, sharetest::Fix(set.name));
  EXPECT_FALSE(kortest::FileExists(set.name + ".krj"));
  ASSERT_EQ(KOR_OK, set.Open(MODE_SHARED_UPDATE));
  EXPECT_EQ(55, SeedAt(&set, "k20"));
  ASSERT_EQ(KOR_OK, set.Close());
}

// A mode-1 writer that dies leaves the dataset exactly as its last flush
// left it, whatever it wrote since.
TEST(JournalRollback, AKilledExclusiveWriterLeavesWhatItsLastFlushLeft) {
  SharedSet set;
  ASSERT_NO_FATAL_FAILURE(MakeTen(&set));
  Agent writer = sharetest::StartAgent(
      set.dir, set.name,
      {"open 1", "rput k01 900 41", "delete k02", "flush", "rput k03 3000 43", "delete k05", "rput k30 2000 44",
       "crash"});
  ASSERT_EQ(128 + SIGKILL, sharetest::WaitAgent(&writer));
  ASSERT_EQ("crash", sharetest::Lines(writer).back());
  ASSERT_TRUE(JournalHoldsAChange(set.name));  // the long records were written at once
  ASSERT_EQ(KOR_OK, set.Open(MODE_SHARED_UPDATE));
  EXPECT_EQ(41, SeedAt(&set, "k01"));
  EXPECT_EQ(-1, SeedAt(&set, "k02"));
  EXPECT_EQ(4, SeedAt(&set, "k03"));
  EXPECT_EQ(6, SeedAt(&set, "k05"));
  EXPECT_EQ(-1, SeedAt(&set, "k30"));
  ASSERT_EQ(KOR_OK, set.Close());
  EXPECT_EQ("", sharetest::CheckClosedDataset(set.name));
}

// The journal is the sixth file of the set: made by the first change that
// needs it (not with Journal=0), removed by KorKill, and one left under a
// name is never applied to the dataset created there next.
TEST(JournalFile, IsMadeWhenFirstNeededAndGoesWithTheDataset) {
  SharedSet set;
  ASSERT_NO_FATAL_FAILURE(MakeTen(&set));
  ASSERT_TRUE(kortest::FileExists(set.name + ".krj"));
  EXPECT_FALSE(JournalHoldsAChange(set.name));
  kortest::Str n(set.name);
  ASSERT_EQ(KOR_OK, KorKill(&n));
  EXPECT_FALSE(kortest::FileExists(set.name + ".krj"));

  // Without the journal a change makes none.
  const std::string off = WriteIni(set, "Journal=0\n");
  sharetest::RunAgent(set.dir, set.name,
                      {"create 12 1024 1 0 X20$,X20$,$", "open 3", "rput k01 3000 1", "close"}, {off});
  EXPECT_FALSE(kortest::FileExists(set.name + ".krj"));
  ASSERT_EQ(KOR_OK, KorKill(&n));

  // A valid journal left beside a dataset's files that are gone.
  SharedSet other;
  ASSERT_NO_FATAL_FAILURE(MakeTen(&other));
  ASSERT_NO_FATAL_FAILURE(KillInTheMiddle(&other));
  ASSERT_EQ(KOR_OK, set.Create(1024, 1, DEFINITIONS, 12));
  kortest::WriteFileBytes(set.name + ".krj", kortest::ReadFileBytes(other.name + ".krj"));
  ASSERT_EQ(KOR_OK, KorKill(&n));
  kortest::WriteFileBytes(set.name + ".krj", kortest::ReadFileBytes(other.name + ".krj"));
  ASSERT_EQ(KOR_OK, set.Create(1024, 1, DEFINITIONS, 12));
  ASSERT_EQ(KOR_OK, set.Open(MODE_SHARED_UPDATE));
  kor::MapHeader h = set.block()->header;
  EXPECT_EQ(0u, h.userRecordCount);
  EXPECT_EQ(-1, SeedAt(&set, "k04"));
  ASSERT_EQ(KOR_OK, set.Close());
}

// With SyncWrites the first change of an open flushes the journal's folder,
// and the next change does not; a flush of the folder that fails is a
// failure of the put, never a success, and the next put goes through.
TEST(JournalFile, WithSyncWritesItsNameReachesTheDiskBeforeTheFirstChange) {
  SharedSet set;
  ASSERT_NO_FATAL_FAILURE(MakeTen(&set));
  const std::string ini = set.dir.File("korbase.ini");
  kortest::WriteFileBytes(ini, "[Options]\nSyncWrites=1\n");
  setenv("KORBASE_INI", ini.c_str(), 1);
  kor::LoadJournalSettings();
  auto put = [&](const std::string &key) {
    kortest::Str k(key), r(KeyedRecord(key, 300, 5));
    int16_t options = PUT_PACKED;
    return KorPut(&set.handle, &k, &r, &options);
  };
  ASSERT_EQ(KOR_OK, set.Open(MODE_SHARED_UPDATE));
  for (uint32_t folderFlushes : {1u, 0u}) {
    kor::plat::FaultWatch();
    EXPECT_EQ(KOR_OK, put("k03"));
    kor::plat::FaultDisarm();
    EXPECT_EQ(folderFlushes, kor::plat::FaultCount(kor::plat::FaultKind::kFlushFolder));
  }
  ASSERT_EQ(KOR_OK, set.Close());

  ASSERT_EQ(KOR_OK, set.Open(MODE_SHARED_UPDATE));
  kor::plat::FaultArm(kor::plat::FaultKind::kFlushFolder, 1, kor::plat::kErrWriteFault);
  EXPECT_NE(KOR_OK, put("n01"));
  kor::plat::FaultDisarm();
  EXPECT_EQ(KOR_OK, put("n02"));
  EXPECT_EQ(5, SeedAt(&set, "n02"));
  ASSERT_EQ(KOR_OK, set.Close());
  unsetenv("KORBASE_INI");
  kor::LoadJournalSettings();
}

TEST(JournalSettings, AreReadFromTheOptionsSection) {
  kortest::TempDir dir;
  const std::string ini = dir.File("korbase.ini");
  struct Case {
    const char *text;
    bool enabled, syncWrites;
  };
  for (const Case &c : {Case{"", true, false}, Case{"[Options]\nJournal=0\n", false, false},
                        Case{"[Options]\nSyncWrites=1\n", true, true},
                        Case{"[Elsewhere]\nJournal=0\nSyncWrites=1\n", true, false}}) {
    SCOPED_TRACE(c.text);
    kortest::WriteFileBytes(ini, c.text);
    setenv("KORBASE_INI", ini.c_str(), 1);
    kor::LoadJournalSettings();
    EXPECT_EQ(c.enabled, kor::gJournalSettings.enabled);
    EXPECT_EQ(c.syncWrites, kor::gJournalSettings.syncWrites);
  }
  unsetenv("KORBASE_INI");
  kor::LoadJournalSettings();
}

}  // namespace

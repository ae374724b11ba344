// What one process sees of another's changes to a shared dataset: records,
// splits and removals of groups, walks that cross them, notes and
// dictionary entries, and a long move that keeps writers out. The other
// process is always a real one (the share_agent program); this process is
// the one whose view is checked, down to its control block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "index/group.h"
#include "files/map_lock.h"
#include "sharing_fixture.h"

namespace {

using sharetest::Agent;
using sharetest::Lines;
using sharetest::RunAgent;
using sharetest::SharedSet;
using kortest::Str;
using shareagent::Pattern;
using shareagent::SeedOf;

std::string Key(int i) {
  char key[8];
  std::snprintf(key, sizeof key, "k%02d", i);
  return key;
}

// Records of 300 bytes: three fill a group of 1024 bytes, so keys written
// in ascending order leave k00-k02 in group 1, k03-k05 in group 2, ...
constexpr uint32_t RECORD = 300;

std::vector<std::string> PutScript(const std::vector<std::string> &keys, uint32_t seed) {
  std::vector<std::string> script = {"open 3"};
  for (const std::string &k : keys) script.push_back("put " + k + " " + std::to_string(RECORD) + " " + std::to_string(seed));
  script.push_back("close");
  return script;
}

std::vector<std::string> Keys(int from, int to) {
  std::vector<std::string> keys;
  for (int i = from; i <= to; ++i) keys.push_back(Key(i));
  return keys;
}

// Every element of the block's first-key cache names the group that
// begins with its key, as the files hold the dataset now. A cache that
// outlived another process's split or removal names groups by their old
// numbers.
std::string CacheAgreesWithFiles(const SharedSet &ds) {
  const kor::DatasetControlBlock *b = ds.block();
  const kor::MapHeader disk = sharetest::DiskHeader(ds.name);
  std::vector<uint32_t> table =
      kortest::ReadGroupTable(ds.Paths().map, static_cast<uint32_t>(disk.groupCount) + disk.spareGroups);
  for (uint32_t i = 0; i < b->cacheCount; ++i) {
    const uint8_t *element = b->cacheArray.get() + static_cast<size_t>(i) * b->cacheElementSize;
    const uint32_t group = kor::Get32(element);
    const std::string cached(reinterpret_cast<const char *>(element + 6));
    if (group < 1 || group > disk.groupCount) return "cached group " + std::to_string(group) + " is not live";
    std::string slot = kortest::ReadSlotBytes(ds.Paths().data, kor::SlotOf(table[group - 1]), disk.groupSize);
    const auto *first = reinterpret_cast<const uint8_t *>(slot.data()) + kor::GROUP_HEADER;
    std::string actual(reinterpret_cast<const char *>(kor::EntryKey(first)), kor::EntryKeyLength(first));
    if (actual != cached) return "cached group " + std::to_string(group) + " begins with another key";
  }
  return "";
}

// Reads every key by GET_FIND with its record: the seed each holds, -1
// when it is not found.
std::vector<long long> SeedsByFind(SharedSet &ds, const std::vector<std::string> &keys) {
  std::vector<long long> seeds;
  for (const std::string &k : keys) {
    SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, k);
    seeds.push_back(r.code == KOR_OK ? SeedOf(k, r.record) : -1);
  }
  return seeds;
}

std::vector<std::string> KeysOfPrimaryRecords(const std::string &name) {
  std::map<std::string, std::string> records;
  EXPECT_EQ("", sharetest::CheckClosedDataset(name, &records));
  std::vector<std::string> keys;
  for (const auto &[k, data] : records) keys.push_back(k);
  return keys;
}

class SharingConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
    RunAgent(ds.dir, ds.name, PutScript(Keys(0, 14), 1));  // groups 1 to 5
  }
  SharedSet ds;
};

TEST_F(SharingConformance, AChangeWithoutSplitIsReadAgainButTheTableAndCacheStay) {
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_READ, 4));
  // Every group read once, so the cache holds all five.
  EXPECT_EQ(std::vector<long long>(15, 1), SeedsByFind(ds, Keys(0, 14)));
  const kor::DatasetControlBlock *b = ds.block();
  const uint32_t *table = b->groupTable.get();
  const uint8_t *cache = b->cacheArray.get();
  const uint16_t cached = b->cacheCount;
  const uint32_t structure = b->header.structureCount;
  ASSERT_EQ(5, cached);

  // Another process replaces k07 by a record of the same size: a change of
  // records only.
  EXPECT_EQ((std::vector<std::string>{"open 0", "put k07 0", "close 0"}),
            RunAgent(ds.dir, ds.name, {"open 3", "put k07 300 2", "close"}));
  ASSERT_EQ(structure, sharetest::DiskHeader(ds.name).structureCount) << "the premise: no split";

  SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, "k07");
  ASSERT_EQ(KOR_OK, r.code);
  EXPECT_EQ(2, SeedOf("k07", r.record));
  EXPECT_EQ(sharetest::DiskHeader(ds.name).changeCount, b->header.changeCount);
  EXPECT_EQ(table, b->groupTable.get());
  EXPECT_EQ(cache, b->cacheArray.get());
  EXPECT_EQ(cached, b->cacheCount);
}

struct Restructure {
  const char *name;
  std::vector<std::string> script;
  std::vector<std::string> present;  // the keys afterwards
};

void PrintTo(const Restructure &c, std::ostream *os) { *os << c.name; }

class SharingRestructure : public SharingConformance,
                           public ::testing::WithParamInterface<Restructure> {};

TEST_P(SharingRestructure, ReloadsTheTableAndDropsTheCache) {
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_READ, 4));
  SeedsByFind(ds, Keys(0, 14));
  const uint32_t *table = ds.block()->groupTable.get();
  ASSERT_EQ(5, ds.block()->cacheCount);

  RunAgent(ds.dir, ds.name, GetParam().script);
  const kor::MapHeader disk = sharetest::DiskHeader(ds.name);
  ASSERT_NE(disk.structureCount, ds.block()->header.structureCount) << "the premise: groups changed";

  // One read brings the whole view up to date.
  SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, "k14");
  ASSERT_EQ(KOR_OK, r.code);
  const kor::DatasetControlBlock *b = ds.block();
  EXPECT_EQ(disk.structureCount, b->header.structureCount);
  EXPECT_NE(table, b->groupTable.get());
  const uint32_t entries = static_cast<uint32_t>(disk.groupCount) + disk.spareGroups;
  EXPECT_EQ(kortest::ReadGroupTable(ds.Paths().map, entries),
            std::vector<uint32_t>(b->groupTable.get(), b->groupTable.get() + entries));
  EXPECT_LT(b->cacheCount, disk.groupCount) << "the cache was emptied and only begins to fill again";
  EXPECT_EQ("", CacheAgreesWithFiles(ds));

  // And every search lands where the dataset now keeps the key.
  const std::vector<std::string> &present = GetParam().present;
  std::vector<std::string> all = Keys(0, 14);
  all.insert(all.end(), present.begin(), present.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (const std::string &k : all) {
    const bool there = std::find(present.begin(), present.end(), k) != present.end();
    SharedSet::Read got = ds.Get(GET_FIND | RETURN_PACKED, k);
    EXPECT_EQ(there ? KOR_OK : KOR_NOT_FOUND, got.code) << k;
  }
  EXPECT_EQ("", CacheAgreesWithFiles(ds));
  ds.Close();
  EXPECT_EQ(present, KeysOfPrimaryRecords(ds.name));
}

std::vector<std::string> With(std::vector<std::string> keys, const std::vector<std::string> &added,
                              const std::vector<std::string> &removed) {
  keys.insert(keys.end(), added.begin(), added.end());
  for (const std::string &k : removed) keys.erase(std::find(keys.begin(), keys.end(), k));
  std::sort(keys.begin(), keys.end());
  return keys;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SharingRestructure,
    ::testing::Values(
        // Three records after k07 split its group twice.
        Restructure{"split", {"open 3", "put k07a 300 3", "put k07b 300 3", "put k07c 300 3", "close"},
                    With(Keys(0, 14), {"k07a", "k07b", "k07c"}, {})},
        // Group 2 emptied and removed: group 5 moves into its slot.
        Restructure{"removal", {"open 3", "delete k03", "delete k04", "delete k05", "close"},
                    With(Keys(0, 14), {}, {"k03", "k04", "k05"})},
        // Both at once, and the first group among them.
        Restructure{"both",
                    {"open 3", "delete k00", "delete k01", "delete k02", "put k12a 300 4", "put k12b 300 4",
                     "close"},
                    With(Keys(0, 14), {"k12a", "k12b"}, {"k00", "k01", "k02"})}),
    [](const ::testing::TestParamInfo<Restructure> &info) { return std::string(info.param.name); });

// A walk that stands on the last record of group 1 while another process
// splits and removes groups around it goes on with exactly the records that
// follow, in order.
struct WalkCase {
  const char *name;
  int16_t mode;
  int form;  // RETURN_KEYS or RETURN_PACKED
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class SharingWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(SharingWalk, BridgesAnotherProcessesSplitsAndRemovals) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  RunAgent(ds.dir, ds.name, PutScript(Keys(0, 29), 1));
  ASSERT_EQ(KOR_OK, ds.Open(GetParam().mode));
  ASSERT_EQ(KOR_OK, ds.Bof());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Key(i), ds.Get(GET_NEXT | GetParam().form).found);

  // Right behind the walk's place: four records that split group 1; group 2
  // emptied and removed; a split further on.
  RunAgent(ds.dir, ds.name,
           {"open 3", "put k02a 300 2", "put k02b 300 2", "put k02c 300 2", "put k02d 300 2", "delete k03",
            "delete k04", "delete k05", "put k20a 300 2", "close"});

  std::vector<std::string> seen;
  std::vector<std::string> damaged;
  SharedSet::Read r = ds.Get(GET_NEXT | GetParam().form);
  while (r.code == KOR_OK) {
    seen.push_back(r.found);
    if (GetParam().form == RETURN_PACKED && SeedOf(r.found, r.record) < 0) damaged.push_back(r.found);
    r = ds.Get(GET_NEXT | GetParam().form);
  }
  EXPECT_EQ(KOR_NOT_FOUND, r.code);
  std::vector<std::string> expect = {"k02a", "k02b", "k02c", "k02d"};
  for (int i = 6; i <= 29; ++i) {
    expect.push_back(Key(i));
    if (i == 20) expect.push_back("k20a");
  }
  EXPECT_EQ(expect, seen);
  EXPECT_TRUE(damaged.empty());
  EXPECT_EQ(sharetest::DiskHeader(ds.name).structureCount, ds.block()->header.structureCount);
}

TEST_P(SharingWalk, AnswersBusyOnceWhenItsRecordVanishedAndGoesOnAfterIt) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  RunAgent(ds.dir, ds.name, PutScript(Keys(0, 8), 1));
  ASSERT_EQ(KOR_OK, ds.Open(GetParam().mode));
  ASSERT_EQ(KOR_OK, ds.Bof());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Key(i), ds.Get(GET_NEXT | GetParam().form).found);

  // The record the walk stands on goes, and its group with the one before.
  RunAgent(ds.dir, ds.name, {"open 3", "delete k02", "delete k00", "delete k01", "close"});

  std::vector<std::string> seen;
  std::vector<int16_t> codes;
  for (int step = 0; step < 12; ++step) {
    SharedSet::Read r = ds.Get(GET_NEXT | GetParam().form);
    codes.push_back(r.code);
    if (r.code == KOR_OK) seen.push_back(r.found);
    if (r.code == KOR_NOT_FOUND) break;
  }
  // A step that reads its record first re-reads the header before it
  // moves, finds its place gone and goes on after it; a step on keys alone
  // notices the change where its group ends, and says so once.
  EXPECT_EQ(Keys(3, 8), seen);
  const int busy = static_cast<int>(std::count(codes.begin(), codes.end(), KOR_BUSY));
  EXPECT_LE(busy, 1);
  EXPECT_EQ(KOR_NOT_FOUND, codes.back());
}

INSTANTIATE_TEST_SUITE_P(Readers, SharingWalk,
                         ::testing::Values(WalkCase{"SharedReadKeys", MODE_SHARED_READ, RETURN_KEYS},
                                           WalkCase{"SharedReadPacked", MODE_SHARED_READ, RETURN_PACKED},
                                           WalkCase{"SharedUpdatePacked", MODE_SHARED_UPDATE, RETURN_PACKED}),
                         [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

TEST(SharingNotesAndDictionary, EachProcessReadsWhatTheOtherWrote) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
  // This process reads once, so that it holds a header copy to go stale.
  Str none("colour"), text;
  EXPECT_EQ(KOR_NOT_FOUND, KorReadNote(&ds.handle, &none, &text));

  EXPECT_EQ((std::vector<std::string>{"open 0", "note colour 0", "note size 0", "dict alpha 0", "dict gamma 0",
                                      "close 0"}),
            RunAgent(ds.dir, ds.name,
                     {"open 3", "note colour red", "note size big", "dict alpha first entry", "dict gamma third",
                      "close"}));

  Str colour("colour"), all(""), notes, list;
  ASSERT_EQ(KOR_OK, KorReadNote(&ds.handle, &colour, &notes));
  EXPECT_EQ("red", notes.bytes());
  ASSERT_EQ(KOR_OK, KorReadNote(&ds.handle, &all, &list));
  EXPECT_EQ("colour,size", list.bytes());
  Str alpha("alpha"), entry;
  int16_t find = 0;
  ASSERT_EQ(KOR_OK, KorReadDict(&ds.handle, &alpha, &entry, &find));
  EXPECT_EQ("first entry", entry.bytes());

  // And back: this process changes a note and the dictionary ...
  Str size("size"), small("small"), beta("beta"), second("second");
  ASSERT_EQ(KOR_OK, KorWriteNote(&ds.handle, &size, &small));
  ASSERT_EQ(KOR_OK, KorWriteDict(&ds.handle, &beta, &second));
  Str gamma("gamma");
  ASSERT_EQ(KOR_OK, KorDeleteDict(&ds.handle, &gamma));
  // ... and a reader in shared read mode sees all of it.
  EXPECT_EQ((std::vector<std::string>{"open 0", "readnote size 0 small", "readnote colour 0 red",
                                      "readdict beta 0 second", "readdict gamma 1 ",
                                      "dictwalk end=1 names=alpha,beta", "close 0"}),
            RunAgent(ds.dir, ds.name,
                     {"open 2", "readnote size", "readnote colour", "readdict beta", "readdict gamma", "dictwalk",
                      "close"}));

  // A dictionary walk here, after another process's writes, sees them in
  // name order.
  RunAgent(ds.dir, ds.name, {"open 3", "dict aardvark zero", "close"});
  ASSERT_EQ(KOR_OK, KorSetDictBof(&ds.handle));
  std::vector<std::string> names;
  for (;;) {
    Str name, body;
    int16_t next = DICT_NEXT;
    if (KorReadDict(&ds.handle, &name, &body, &next) != KOR_OK) break;
    names.push_back(name.bytes());
  }
  EXPECT_EQ((std::vector<std::string>{"aardvark", "alpha", "beta"}), names);
}

// While KorMovePtr runs in shared update mode it holds the map lock: a
// writer in another process climbs the ladder to its last rung and waits
// there, and stores its record only after the move has ended.
struct MoveWatch {
  kor::DatasetControlBlock *block;
  std::string go;        // the file the writer waits for
  Agent *writer;
  bool writerWaited = false;
  bool writerDoneEarly = false;
};

void WatchTheWriter(void *context) {
  auto *watch = static_cast<MoveWatch *>(context);
  kortest::WriteFileBytes(watch->go, "go");
  // The writer holds rung 1 of the ladder while it retries byte 0, which
  // this process holds for the move.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    uint16_t code = kor::LockRange(watch->block->lockFile, 1, 1, kor::LockAction::kLock);
    if (code == 0) {
      kor::LockRange(watch->block->lockFile, 1, 1, kor::LockAction::kUnlock);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    watch->writerWaited = code == kor::plat::kErrLockViolation;
    break;
  }
  // Give a writer that was not held up every chance to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::string &line : Lines(*watch->writer)) {
    if (line.rfind("put", 0) == 0) watch->writerDoneEarly = true;
  }
}

TEST(SharingMovePtr, HoldsTheMapLockForTheWholeMoveSoWritersWait) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  RunAgent(ds.dir, ds.name, PutScript(Keys(0, 59), 1));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));

  const std::string go = ds.dir.File("go");
  Agent writer = sharetest::StartAgent(ds.dir, ds.name, {"open 3", "wait " + go, "put zz 10 5", "close"});
  // Opened first: an open waits for the map lock too, and the wait to watch
  // is the put's.
  ASSERT_TRUE(sharetest::WaitForLine(writer, "open 0"));
  MoveWatch watch{ds.block(), go, &writer};
  KorPostMessage(WatchTheWriter, &watch);
  int16_t keyNumber = 0, messages = 0;
  int32_t count = 60;
  EXPECT_EQ(KOR_OK, KorMovePtr(&ds.handle, &keyNumber, &count, &messages));
  EXPECT_TRUE(watch.writerWaited);
  EXPECT_FALSE(watch.writerDoneEarly);

  EXPECT_EQ(0, sharetest::WaitAgent(&writer));
  EXPECT_EQ((std::vector<std::string>{"open 0", "wait ok", "put zz 0", "close 0"}), Lines(writer));
  SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, "zz");
  EXPECT_EQ(KOR_OK, r.code);
  EXPECT_EQ(5, SeedOf("zz", r.record));
}

}  // namespace

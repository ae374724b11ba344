// Key search and the cursor: the buffered-group test, the bisections over
// first-key records and over group probes, and the cursor's steps with
// their statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "index/group.h"
#include "support/status_print.h"
#include "index/remove.h"
#include "platform/fault.h"
#include "index/insert.h"
#include "index/search.h"
#include "files/files.h"
#include "index/sync.h"
#include "support/dataset_fixture.h"

namespace {

using kortest::DatasetShape;
using kortest::EntrySpec;
using kortest::FixtureDataset;
using kortest::MakeGroup;

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

std::string KeyOf(const uint8_t *e) {
  return std::string(reinterpret_cast<const char *>(kor::EntryKey(e)), kor::EntryKeyLength(e));
}

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

// Stores keys k0000.. in ascending order with data of `length` bytes.
void Fill(kor::DatasetControlBlock *b, int count, size_t length) {
  std::string data(length, 'd');
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(kor::Code(kor::StoreRecord(b, U(Key(i)), U(data), static_cast<uint16_t>(length), kor::StoreRule::kAny)), 0);
  }
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
}

// Which logical group holds a key, by a walk over all groups.
uint16_t GroupHolding(kor::DatasetControlBlock *b, const std::string &key) {
  for (uint16_t g = 1; g <= b->header.groupCount; ++g) {
    if (kor::Code(kor::ReadGroup(b, g, b->header.groupSize)) != 0) return 0;
    for (uint32_t at = 4; kor::Get16(b->groupBuffer.get() + at) != 0; at += kor::Get16(b->groupBuffer.get() + at)) {
      if (KeyOf(b->groupBuffer.get() + at) == key) return g;
    }
  }
  return 0;
}

class SearchTest : public testing::TestWithParam<bool> {
 protected:
  SearchTest() {
    DatasetShape shape;
    shape.firstKeyFile = GetParam();
    ds_ = std::make_unique<FixtureDataset>(shape);
  }
  kor::DatasetControlBlock *b() { return ds_->block(); }
  std::unique_ptr<FixtureDataset> ds_;
};

TEST_P(SearchTest, KeyOfTheBufferedGroupCostsNoRead) {
  ASSERT_NO_FATAL_FAILURE(Fill(b(), 60, 100));  // about eight records a group
  ASSERT_GE(b()->header.groupCount, 5);
  const uint16_t middle = GroupHolding(b(), Key(30));
  ASSERT_GT(middle, 1);
  ASSERT_LT(middle, b()->header.groupCount);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b(), middle, 1024)), 0);
  const uint32_t reads = b()->groupReadCount;
  const uint8_t *e = kor::FindKey(b(), U(Key(30))).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(30));
  EXPECT_EQ(b()->cursor.pending(), 0);
  EXPECT_EQ(b()->groupReadCount, reads);
  // A key absent but between the group's first and last keys: no read.
  EXPECT_EQ(kor::FindKey(b(), U(Key(30) + "x")).entry, nullptr);
  EXPECT_EQ(b()->cursor.pending(), 1);
  EXPECT_EQ(b()->groupReadCount, reads);

  // Below everything while group 1 is buffered, above everything while the
  // last group is: both stay.
  ASSERT_EQ(kor::Code(kor::ReadGroup(b(), 1, 1024)), 0);
  uint32_t before = b()->groupReadCount;
  EXPECT_EQ(kor::FindKey(b(), U("a")).entry, nullptr);
  EXPECT_EQ(b()->groupReadCount, before);
  EXPECT_EQ(b()->cursor.group(), 1);
  EXPECT_EQ(b()->cursor.offset(), 4);
  EXPECT_EQ(b()->cursor.pending(), 1);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b(), b()->header.groupCount, 1024)), 0);
  before = b()->groupReadCount;
  EXPECT_EQ(kor::FindKey(b(), U("z")).entry, nullptr);
  EXPECT_EQ(b()->groupReadCount, before);
  EXPECT_EQ(b()->cursor.group(), b()->header.groupCount);
  EXPECT_EQ(b()->cursor.offset(), kor::GroupUsedBytes(b()->groupBuffer.get()) - 6);

  // A key of another group searches, and lands on it.
  e = kor::FindKey(b(), U(Key(2))).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(2));
  EXPECT_GT(b()->groupReadCount, before);
}

TEST_P(SearchTest, SearchCostIsOneReadPerStepAndOneGroup) {
  ASSERT_NO_FATAL_FAILURE(Fill(b(), 300, 100));
  const uint32_t groups = b()->header.groupCount;
  ASSERT_GE(groups, 32u);
  uint32_t steps = 1;
  while ((1u << steps) < groups) ++steps;
  for (int i : {0, 77, 150, 299}) {
    SCOPED_TRACE(i);
    b()->cursor.DropGroup();  // nothing buffered
    const uint32_t reads = b()->groupReadCount;
    const uint8_t *e = kor::FindKey(b(), U(Key(i))).entry;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(KeyOf(e), Key(i));
    EXPECT_LE(b()->groupReadCount - reads, steps + 2);
  }
  // Lower than every key: group 1, pending before its first entry.
  b()->cursor.DropGroup();
  const kor::Found below = kor::FindKey(b(), U("a"));
  EXPECT_EQ(below.entry, nullptr);
  EXPECT_EQ(below.status, kor::Status::kOk);
  EXPECT_EQ(b()->cursor.group(), 1);
  EXPECT_EQ(b()->cursor.offset(), 4);
  EXPECT_EQ(b()->cursor.pending(), 1);
  // Higher than every key: the last group, pending at its terminator.
  b()->cursor.DropGroup();
  EXPECT_EQ(kor::FindKey(b(), U("z")).entry, nullptr);
  EXPECT_EQ(b()->cursor.group(), groups);
  EXPECT_EQ(b()->cursor.offset(), kor::GroupUsedBytes(b()->groupBuffer.get()) - 6);
}

// The first-key file is read whole at the first search, and searches then
// cost the read of their group alone while nobody else changed the
// dataset. After moved counters (records changed by another process, or
// groups split or removed there) the copy is kept, but each search checks
// the two records its choice rests on in the file: at most two reads
// besides the group's, where a search of the file reads one record per
// step.
TEST(FirstKeyCopy, IsUsedWhereNobodyElseChangedTheFile) {
  enum Expect { kCopy, kCheckedCopy };
  struct Case {
    const char *name;
    bool shared;
    int steadyRefreshes;
    bool moveCounters;  // another process's change, seen by one more refresh
    bool moveStructure;  // ... one that split or removed groups
    Expect expect;
  } cases[] = {
      {"exclusive", false, 0, false, false, kCopy},
      {"shared, no refresh yet", true, 0, false, false, kCopy},
      {"shared, steady counters", true, 6, false, false, kCopy},
      {"shared, counters moved", true, 6, true, false, kCheckedCopy},
      {"shared, structure moved", true, 0, true, true, kCheckedCopy},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DatasetShape shape;
    shape.shared = c.shared;
    FixtureDataset ds(shape);
    kor::DatasetControlBlock *b = ds.block();
    ASSERT_NO_FATAL_FAILURE(Fill(b, 300, 100));
    ASSERT_GE(b->header.groupCount, 32u);
    for (int i = 0; i < c.steadyRefreshes; ++i) ASSERT_EQ(kor::RefreshHeader(b), kor::Status::kOk);
    b->cursor.DropGroup();
    ASSERT_NE(kor::FindKey(b, U(Key(1))).entry, nullptr);
    if (c.moveCounters) {
      ASSERT_NE(b->firstKeyImage.get(), nullptr);
      kor::MapHeader h = kortest::ReadMapHeader(ds.paths().map);
      h.changeCount++;
      if (c.moveStructure) h.structureCount++;
      ASSERT_TRUE(kor::WriteAt(b->mapFile, 0, &h, kor::MAP_HEADER_SIZE));
      ASSERT_EQ(kor::RefreshHeader(b), kor::Status::kOk);
    }
    for (int i : {299, 0, 150, 77, 222}) {
      SCOPED_TRACE(i);
      b->cursor.DropGroup();
      kor::plat::FaultWatch();
      const uint8_t *e = kor::FindKey(b, U(Key(i))).entry;
      const uint32_t reads = kor::plat::FaultCount(kor::plat::FaultKind::kRead);
      kor::plat::FaultDisarm();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(KeyOf(e), Key(i));
      switch (c.expect) {
        case kCopy: EXPECT_EQ(reads, 1u); break;
        case kCheckedCopy:
          // The last group has no next one.
          EXPECT_EQ(reads, i == 299 ? 2u : 3u);
          break;
      }
    }
    EXPECT_NE(b->firstKeyImage.get(), nullptr);
  }
}

// The copy follows every change of the file this process makes: splits
// that write new records, growth of the table past the file's end, removals
// that shrink the files, and a failed split that cuts them back.
TEST(FirstKeyCopy, FollowsSplitsGrowthAndRemovals) {
  DatasetShape shape;
  shape.initialGroups = 2;
  FixtureDataset ds(shape);
  kor::DatasetControlBlock *b = ds.block();
  const std::string data(150, 'd');
  std::vector<int> order;
  for (int i = 0; i < 400; ++i) order.push_back((i * 151) % 400);
  for (size_t n = 0; n < order.size(); ++n) {
    ASSERT_EQ(kor::Code(kor::StoreRecord(b, U(Key(order[n])), U(data), 150, kor::StoreRule::kAny)), 0);
    if (n % 50 == 49) {
      ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
      ASSERT_NE(b->firstKeyImage.get(), nullptr);
      ASSERT_EQ(kortest::CheckDatasetFiles(b), "") << n;
    }
  }
  for (int i = 0; i < 400; i += 3) {
    ASSERT_NE(kor::FindKey(b, U(Key(i))).entry, nullptr) << i;
  }
  // Deleting most records removes groups and shrinks the files.
  const uint32_t most = b->header.groupCount;
  for (int i = 0; i < 390; ++i) {
    ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(order[i])))), 0) << i;
  }
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_LT(b->header.groupCount, most);
  for (int i = 390; i < 400; ++i) ASSERT_NE(kor::FindKey(b, U(Key(order[i]))).entry, nullptr) << i;
  EXPECT_EQ(kortest::CheckDatasetFiles(b), "");
}

TEST_P(SearchTest, RecordOverThreeGroupsIsFoundAtItsFirstSegment) {
  // "a" with 400 bytes, then "m" in four pieces of 500 bytes: piece 1 ends
  // group 1, pieces 2 and 3 fill group 2, piece 4 opens group 3.
  ASSERT_EQ(kor::Code(kor::StoreRecord(b(), U("a"), U(std::string(400, 'a')), 400, kor::StoreRule::kAny)), 0);
  const std::string m(2000, 'm');
  ASSERT_EQ(kor::Code(kor::StoreRecord(b(), U("m"), U(m), 2000, kor::StoreRule::kAny)), 0);
  ASSERT_EQ(kor::Code(kor::StoreRecord(b(), U("z"), U("last"), 4, kor::StoreRule::kAny)), 0);
  ASSERT_EQ(kor::WriteBack(b(), kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_EQ(b()->header.groupCount, 3);
  for (uint16_t g : {2, 3}) {
    ASSERT_EQ(kor::Code(kor::ReadGroup(b(), g, 1024)), 0);
    EXPECT_EQ(KeyOf(b()->groupBuffer.get() + 4), "m");
    EXPECT_FALSE(kor::IsFirstSegment(kor::EntrySegment(b()->groupBuffer.get() + 4)));
  }
  b()->cursor.DropGroup();
  const uint8_t *e = kor::FindKey(b(), U("M")).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(b()->cursor.group(), 1);
  EXPECT_EQ(kor::EntrySegment(e), 1);
  std::vector<uint16_t> segments;
  std::string data(reinterpret_cast<const char *>(kor::EntryData(e)), kor::EntryDataLength(e));
  while ((e = kor::NextEntry(b()).entry) != nullptr && KeyOf(e) == "m") {
    segments.push_back(kor::EntrySegment(e));
    data.append(reinterpret_cast<const char *>(kor::EntryData(e)), kor::EntryDataLength(e));
  }
  EXPECT_EQ(segments, (std::vector<uint16_t>{2, 3, 0xFFFC}));
  EXPECT_EQ(data, m);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), "z");
  // From the buffered group 3, which begins with a continuation of "m".
  e = kor::FindKey(b(), U("m")).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(b()->cursor.group(), 1);
}

TEST_P(SearchTest, CursorStepsAtTheEndsAndWithoutPosition) {
  ASSERT_NO_FATAL_FAILURE(Fill(b(), 30, 100));
  // Last entry of the last group: nothing further, end of data.
  b()->cursor.DropGroup();
  ASSERT_NE(kor::FindKey(b(), U(Key(29))).entry, nullptr);
  kor::Found end = kor::NextEntry(b());
  EXPECT_EQ(end.entry, nullptr);
  EXPECT_EQ(end.status, kor::Status::kOk);
  EXPECT_EQ(b()->cursor.pending(), 1);
  // Stepping back from there returns the last record.
  const uint8_t *e = kor::PrevEntry(b()).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(29));
  // First entry of group 1: nothing before it.
  ASSERT_NE(kor::FindKey(b(), U(Key(0))).entry, nullptr);
  end = kor::PrevEntry(b());
  EXPECT_EQ(end.entry, nullptr);
  EXPECT_EQ(end.status, kor::Status::kOk);
  EXPECT_EQ(b()->cursor.pending(), 1);
  // Pending before k0000: the next entry is k0000 itself.
  e = kor::NextEntry(b()).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(0));
  // Steps across group boundaries in both directions.
  for (int i = 1; i < 30; ++i) {
    e = kor::NextEntry(b()).entry;
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(KeyOf(e), Key(i));
  }
  for (int i = 28; i >= 0; --i) {
    e = kor::PrevEntry(b()).entry;
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(KeyOf(e), Key(i));
  }

  // CurrentEntry: nothing while pending; the entry when on it.
  ASSERT_NE(kor::FindKey(b(), U(Key(5))).entry, nullptr);
  e = kor::CurrentEntry(b()).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(5));
  EXPECT_EQ(kor::FindKey(b(), U(Key(5) + "a")).entry, nullptr);
  EXPECT_EQ(kor::CurrentEntry(b()).entry, nullptr);

  struct {
    const char *name;
    kor::Found (*step)(kor::IndexState *);
    int16_t status;
  } lost[] = {{"next", kor::NextEntry, kor::ERR_NEXT_NO_POSITION},
              {"prev", kor::PrevEntry, kor::ERR_PREV_NO_POSITION},
              {"current", kor::CurrentEntry, kor::ERR_CURRENT_NO_POSITION}};
  for (const auto &c : lost) {
    SCOPED_TRACE(c.name);
    b()->cursor = kor::Cursor{};  // lost and not pending, as a new block starts
    const kor::Found none = c.step(b());
    EXPECT_EQ(none.entry, nullptr);
    EXPECT_EQ(kor::Code(none.status), c.status);
    EXPECT_EQ(b()->cursor.pending(), 1);
  }
}

TEST_P(SearchTest, CurrentEntryOnATerminatorMovesOn) {
  ASSERT_NO_FATAL_FAILURE(Fill(b(), 30, 100));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b(), 1, 1024)), 0);
  b()->cursor.StandOn(static_cast<uint16_t>(kor::GroupUsedBytes(b()->groupBuffer.get()) - 6));
  const uint8_t *e = kor::CurrentEntry(b()).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(b()->cursor.group(), 2);
  EXPECT_EQ(b()->cursor.offset(), 4);
  EXPECT_EQ(b()->cursor.pending(), 0);
}

TEST_P(SearchTest, OutOfOrderEntriesAreASequenceError) {
  auto g = MakeGroup(1024, {{0xFFFF, "b", ""}, {0xFFFF, "a", ""}, {0xFFFF, "c", ""}});
  ASSERT_TRUE(kor::WriteAt(b()->dataFile, 0, g.data(), 1024));
  b()->cursor.DropGroup();
  ASSERT_EQ(kor::Code(kor::ReadGroup(b(), 1, 1024)), 0);
  b()->cursor.MoveTo(4);  // on "b"
  b()->cursor.StandHere();
  kor::Found broken = kor::NextEntry(b());
  EXPECT_EQ(broken.entry, nullptr);
  EXPECT_EQ(broken.status, kor::Status::kSequenceError);
  EXPECT_EQ(b()->cursor.pending(), 0);
  EXPECT_EQ(b()->cursor.offset(), 4 + 6);  // on "a"
  broken = kor::PrevEntry(b());  // back to "b", above "a"
  EXPECT_EQ(broken.entry, nullptr);
  EXPECT_EQ(broken.status, kor::Status::kSequenceError);
  EXPECT_EQ(b()->cursor.pending(), 0);
}

TEST_P(SearchTest, DroppedBufferIsFoundAgainByKey) {
  ASSERT_NO_FATAL_FAILURE(Fill(b(), 60, 100));
  struct {
    const char *name;
    int on;        // the key the cursor stands on or before
    bool pending;
    int next;      // what NextEntry returns
    int previous;  // what PrevEntry returns
  } cases[] = {{"on an entry", 20, false, 21, 19}, {"before an entry", 20, true, 20, 19}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (int step = 0; step < 2; ++step) {
      ASSERT_NE(kor::FindKey(b(), U(Key(c.on))).entry, nullptr);
      if (c.pending) b()->cursor.Pend();
      b()->cursor.DropGroup();  // as a refresh leaves it
      const uint8_t *e = step == 0 ? kor::NextEntry(b()).entry : kor::PrevEntry(b()).entry;
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(KeyOf(e), Key(step == 0 ? c.next : c.previous));
      EXPECT_NE(b()->cursor.group(), 0);
    }
  }
  // On a terminator: the place after the group's last entry.
  const uint16_t g = GroupHolding(b(), Key(20));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b(), g, 1024)), 0);
  std::string last = KeyOf(b()->groupBuffer.get() + kor::LastEntry(b()));
  b()->cursor.PendBefore(static_cast<uint16_t>(kor::GroupUsedBytes(b()->groupBuffer.get()) - 6));
  b()->cursor.DropGroup();
  const uint8_t *e = kor::PrevEntry(b()).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), last);
}

TEST_P(SearchTest, KeysLongerThanTheFirstKeyRecordsAreFound) {
  // Records of 13 bytes hold 10 key bytes; these keys share their first 10
  // bytes and differ after them, and each pair of records fills a group.
  DatasetShape shape;
  shape.keyLength = 10;
  shape.firstKeyFile = GetParam();
  FixtureDataset small(shape);
  auto *s = small.block();
  const std::string stem = "\xFE" "ABCDEFGHI";
  std::vector<std::string> keys;
  for (const char *tail : {"a", "b", "ba", "c", "ca", "cb", "d"}) keys.push_back(stem + tail);
  std::string data(440, 'x');
  for (size_t i = keys.size(); i-- > 0;) {
    ASSERT_EQ(kor::Code(kor::StoreRecord(s, U(keys[i]), U(data), 440, kor::StoreRule::kAny)), 0) << keys[i];
  }
  ASSERT_EQ(kor::WriteBack(s, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_GE(s->header.groupCount, 3);
  for (const std::string &k : keys) {
    s->cursor.DropGroup();
    const uint8_t *e = kor::FindKey(s, U(k)).entry;
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(KeyOf(e), k);
  }
  s->cursor.DropGroup();
  EXPECT_EQ(kor::FindKey(s, U(stem + "bb")).entry, nullptr);
  const uint8_t *e = kor::NextEntry(s).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), stem + "c");
}

INSTANTIATE_TEST_SUITE_P(FirstKeyFile, SearchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("With") : std::string("Without");
                         });

}  // namespace

namespace {

// Where a walk that compares every entry from the start of the buffered
// group stops for a key: the entry (or terminator) offset and whether it
// holds the key.
struct Place {
  uint32_t offset;
  bool found;
};
Place WalkEveryEntry(const kor::DatasetControlBlock *b, const std::string &key) {
  uint32_t at = 4;
  for (;;) {
    const uint8_t *e = b->groupBuffer.get() + at;
    if (kor::Get16(e) == 0) return {at, false};
    const int r = kor::SearchCompare(e, U(key));
    if (r >= 0) return {at, r == 0};
    at += kor::Get16(e);
  }
}

}  // namespace

// A full group of the largest size holds thousands of entries, several
// stretches of the search inside a group: every key present, every gap
// between keys, both ends, other letter cases and records of several
// segments are found where a walk over every entry finds them.
TEST(SearchInGroup, ThousandsOfEntriesAreFoundWhereAWalkFindsThem) {
  DatasetShape shape;
  shape.groupSize = kor::MAX_GROUP_SIZE;
  shape.firstKeyFile = false;
  FixtureDataset ds(shape);
  kor::DatasetControlBlock *b = ds.block();
  std::vector<EntrySpec> entries;
  std::vector<std::string> probes = {"", "a", "k", "k0", "zzzz"};
  for (int i = 0; i < 2400; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", 2 * i);
    if (i % 97 == 5) {
      // A record in three segments: only the first is its place.
      entries.push_back({1, key, "p"});
      entries.push_back({2, key, "q"});
      entries.push_back({3, key, "r"});
    } else {
      entries.push_back({0xFFFF, key, ""});
    }
    probes.push_back(key);
    std::string upper = key;
    upper[0] = 'K';
    probes.push_back(upper);
    std::snprintf(key, sizeof key, "k%05d", 2 * i + 1);
    probes.push_back(key);            // between two keys
    probes.push_back(probes[probes.size() - 3] + "0");  // just after a key
  }
  auto g = MakeGroup(kor::MAX_GROUP_SIZE, entries);
  ASSERT_TRUE(kor::WriteAt(b->dataFile, 0, g.data(), kor::MAX_GROUP_SIZE));
  b->cursor.DropGroup();
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, kor::MAX_GROUP_SIZE)), 0);
  int found = 0;
  for (const std::string &key : probes) {
    SCOPED_TRACE(key);
    const Place want = WalkEveryEntry(b, key);
    const uint8_t *e = kor::FindKey(b, U(key)).entry;
    EXPECT_EQ(want.found, e != nullptr);
    EXPECT_EQ(want.offset, b->cursor.offset());
    EXPECT_EQ(want.found ? 0 : 1, b->cursor.pending());
    if (e != nullptr) {
      EXPECT_EQ(b->groupBuffer.get() + want.offset, e);
    }
    found += want.found;
  }
  EXPECT_EQ(2 * 2400, found);  // each key in both letter cases
}

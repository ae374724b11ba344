// Replacing a record: the new record goes in after the old one before the
// old one goes, so a refused split keeps the old record, and the cursor and
// the record count end as after any store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/group.h"
#include "index/insert.h"
#include "index/search.h"
#include "index/sync.h"
#include "support/dataset_fixture.h"
#include "support/status_print.h"

namespace {

using kortest::DatasetShape;
using kortest::FixtureDataset;
using kortest::StoredRecord;

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

std::string Body(size_t length, char fill) { return std::string(length, fill); }

int16_t Store(kor::DatasetControlBlock *b, const std::string &key, const std::string &data) {
  return kor::Code(kor::StoreRecord(b, U(key), U(data), static_cast<uint16_t>(data.size()), kor::StoreRule::kAny));
}

std::vector<StoredRecord> OnDisk(kor::DatasetControlBlock *b) {
  std::vector<StoredRecord> records;
  EXPECT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_EQ(kortest::CheckDatasetFiles(b, &records), "");
  return records;
}

struct ReplaceCase {
  const char *name;
  size_t before;  // data bytes of the old record
  size_t after;   // and of the new one
  size_t others;  // data bytes of each neighbour
};

void PrintTo(const ReplaceCase &c, std::ostream *os) { *os << c.name; }

class Replace : public ::testing::TestWithParam<ReplaceCase> {};

// An entry holds at most 507 bytes here (1024-byte groups), less the key.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Replace,
    ::testing::Values(ReplaceCase{"whole by whole, in place", 100, 120, 100},
                      ReplaceCase{"whole by whole in a group too full for both", 400, 450, 250},
                      ReplaceCase{"whole by several segments", 100, 1800, 100},
                      ReplaceCase{"several segments by whole", 1800, 60, 100},
                      ReplaceCase{"several segments by several segments", 1500, 2600, 300},
                      ReplaceCase{"several segments by an empty record", 1500, 0, 300}));

TEST_P(Replace, LeavesOneRecordWithTheNewDataAndTheCursorAfterIt) {
  const ReplaceCase &c = GetParam();
  FixtureDataset ds;
  auto *b = ds.block();
  for (const char *k : {"a", "b", "m", "y", "z"}) ASSERT_EQ(Store(b, k, Body(c.others, k[0])), 0);
  ASSERT_EQ(Store(b, "k", Body(c.before, 'o')), 0);
  const int32_t count = b->header.recordCount;

  ASSERT_EQ(Store(b, "K", Body(c.after, 'n')), 0);  // the key in another letter case
  EXPECT_EQ(b->header.recordCount, count);
  // Pending just after the stored record: the next entry opens "m".
  EXPECT_EQ(b->cursor.pending(), 1);
  const uint8_t *next = kor::NextEntry(b).entry;
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(kor::EntryKey(next)), kor::EntryKeyLength(next)), "m");
  EXPECT_TRUE(kor::IsFirstSegment(kor::EntrySegment(next)));

  std::vector<StoredRecord> records = OnDisk(b);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2].key, "K");
  EXPECT_EQ(records[2].data, Body(c.after, 'n'));
  for (size_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(records[i].data, Body(c.others, records[i].key[0])) << i;

  // Found by key, and replaced once more (now from its new place).
  const uint8_t *e = kor::FindKey(b, U("k")).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(kor::IsFirstSegment(kor::EntrySegment(e)));
  ASSERT_EQ(Store(b, "k", Body(c.before, 'p')), 0);
  records = OnDisk(b);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2].data, Body(c.before, 'p'));
}

// A replacement whose new record needs a split that is refused (every write
// of the map fails) keeps the old record: the pieces stored so far go, and
// the old record, which stood before them, stays whole.
TEST(ReplaceFailure, RefusedSplitKeepsTheOldRecord) {
  DatasetShape shape;
  shape.initialGroups = 4;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  for (const char *k : {"a", "c"}) ASSERT_EQ(Store(b, k, Body(300, k[0])), 0);
  ASSERT_EQ(Store(b, "b", Body(200, 'o')), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  const int32_t count = b->header.recordCount;

  const kor::FileHandle map = b->mapFile;
  b->mapFile = 30000;  // no such handle
  EXPECT_EQ(Store(b, "b", Body(1400, 'n')), KOR_DISK_ERROR);
  b->mapFile = map;
  EXPECT_EQ(b->header.recordCount, count);

  std::vector<StoredRecord> records = OnDisk(b);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].key, "b");
  EXPECT_EQ(records[1].data, Body(200, 'o'));
  // The dataset carries on: the same replacement now succeeds.
  ASSERT_EQ(Store(b, "b", Body(1400, 'n')), 0);
  records = OnDisk(b);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].data, Body(1400, 'n'));
}

}  // namespace

// Deleting records and removing the groups they leave empty: the move of
// the highest slot into the freed one, whole multi-group records, the
// shrink rule, and where the cursor is left.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "index/cache.h"
#include "index/group.h"
#include "index/insert.h"
#include "index/remove.h"
#include "index/search.h"
#include "files/files.h"
#include "index/sync.h"
#include "support/dataset_fixture.h"
#include "support/status_print.h"

namespace {

using kortest::DatasetShape;
using kortest::FixtureDataset;
using kortest::StoredRecord;

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

std::string KeyOf(const uint8_t *e) {
  return std::string(reinterpret_cast<const char *>(kor::EntryKey(e)), kor::EntryKeyLength(e));
}

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

int16_t Store(kor::DatasetControlBlock *b, const std::string &key, size_t length) {
  std::string data(length, 'd');
  return kor::Code(kor::StoreRecord(b, U(key), U(data), static_cast<uint16_t>(length), kor::StoreRule::kAny));
}

// Two records of 440 bytes fill a group: key 2g-2 and 2g-1 in group g.
void TwoPerGroup(kor::DatasetControlBlock *b, int records) {
  for (int i = 0; i < records; ++i) ASSERT_EQ(Store(b, Key(i), 440), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_EQ(b->header.groupCount, (records + 1) / 2);
}

void ExpectConsistent(kor::DatasetControlBlock *b, size_t records) {
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  std::vector<StoredRecord> found;
  ASSERT_EQ(kortest::CheckDatasetFiles(b, &found), "");
  EXPECT_EQ(found.size(), records);
}

TEST(DeleteRecord, OnlyRecordLeavesTheOnlyGroupEmpty) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_EQ(Store(b, "alone", 50), 0);
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U("alone"))), 0);
  EXPECT_EQ(b->header.groupCount, 1);
  EXPECT_EQ(b->header.recordCount, 0u);
  EXPECT_EQ(kor::GroupUsedBytes(b->groupBuffer.get()), 10);
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(b, 0));
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().firstKey, 1, 43), std::string(43, '\0'));
}

TEST(DeleteRecord, MissingKeyChangesNothing) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_EQ(Store(b, "here", 5), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_EQ(kor::Code(kor::DeleteRecord(b, U("there"))), KOR_NOT_FOUND);
  EXPECT_EQ(b->header.recordCount, 1u);
  EXPECT_EQ(b->groupDirty, 0);
  EXPECT_EQ(b->headerDirty, 0);
  b->writable = 0;
  EXPECT_EQ(kor::Code(kor::DeleteRecord(b, U("here"))), KOR_ACCESS_DENIED);
}

TEST(RemoveEmptyGroup, HighestSlotMovesIntoTheFreedSlot) {
  DatasetShape shape;
  shape.cacheKilobytes = 1;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(TwoPerGroup(b, 6));  // groups 1..3 in slots 1..3
  ASSERT_EQ(std::vector<uint32_t>(b->groupTable.get(), b->groupTable.get() + 3), (std::vector<uint32_t>{1, 2, 3}));
  const std::string thirdGroup = kortest::ReadSlotBytes(ds.paths().data, 3, 1024);
  const uint32_t structure = b->header.structureCount;
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(0)))), 0);
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(1)))), 0);
  EXPECT_EQ(b->header.groupCount, 2);
  EXPECT_EQ(b->header.spareGroups, 1);
  EXPECT_EQ(b->header.structureCount, structure + 1);
  // Logical group 1 is the old group 2 (slot 2); the old group 3 now lives
  // in slot 1, with its first-key record.
  EXPECT_EQ(std::vector<uint32_t>(b->groupTable.get(), b->groupTable.get() + 3), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().data, 1, 1024), thirdGroup);
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().firstKey, 1, 43).substr(2, 6), Key(4) + std::string(1, '\0'));
  // The map file already has the new table.
  EXPECT_EQ(kortest::ReadGroupTable(ds.paths().map, 3), (std::vector<uint32_t>{2, 1, 0}));
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(b, 4));
  for (int i = 2; i < 6; ++i) {
    b->cursor.DropGroup();
    const uint8_t *e = kor::FindKey(b, U(Key(i))).entry;
    ASSERT_NE(e, nullptr) << i;
  }
}

// The removal writes the header itself; the count written there must
// already leave out the record whose deletion emptied the group, or a crash
// before the next write-back leaves the count one too high.
TEST(DeleteRecord, HeaderWrittenByTheRemovalCountsTheRecordAsGone) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(TwoPerGroup(b, 6));
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(0)))), 0);
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(1)))), 0);  // empties group 1
  ASSERT_EQ(b->header.groupCount, 2);
  kor::MapHeader disk{};
  ASSERT_TRUE(kor::ReadAt(b->mapFile, 0, &disk, kor::MAP_HEADER_SIZE));
  EXPECT_EQ(disk.groupCount, 2);
  EXPECT_EQ(disk.recordCount, 4u);
  EXPECT_EQ(b->header.recordCount, 4u);
}

TEST(DeleteRecord, RecordOverThreeGroupsGoesWhole) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_EQ(Store(b, "a", 400), 0);
  ASSERT_EQ(Store(b, "m", 2000), 0);  // pieces in groups 1, 2, 2 and 3
  ASSERT_EQ(Store(b, "z", 10), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_EQ(b->header.groupCount, 3);
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U("M"))), 0);
  EXPECT_EQ(b->header.recordCount, 2u);
  EXPECT_EQ(b->header.groupCount, 2);  // the group of pieces 2 and 3 went
  std::vector<StoredRecord> found;
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_EQ(kortest::CheckDatasetFiles(b, &found), "");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].key, "a");
  EXPECT_EQ(found[1].key, "z");
  EXPECT_EQ(kor::FindKey(b, U("m")).entry, nullptr);
}

TEST(DeleteRecord, FirstEntryRewritesFirstKeyRecordAndCache) {
  DatasetShape shape;
  shape.cacheKilobytes = 1;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(TwoPerGroup(b, 6));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);  // cached with its first key
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(2)))), 0);
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().firstKey, 2, 43).substr(2, 6), Key(3) + std::string(1, '\0'));
  const uint16_t at = kor::CacheFind(b, 2);
  ASSERT_LT(at, b->cacheCount);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->cacheArray.get() + at * b->cacheElementSize + 6)), Key(3));
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(b, 5));
}

TEST(DeleteRecord, CursorStandsAtTheDeletedRecordsPlace) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(TwoPerGroup(b, 8));
  // Within a group.
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(4)))), 0);
  EXPECT_EQ(b->cursor.pending(), 1);
  const uint8_t *e = kor::NextEntry(b).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(5));
  // Emptying a group: the next entry is the first of the following group,
  // the previous the last of the group before.
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(5)))), 0);
  e = kor::NextEntry(b).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(6));
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(3)))), 0);
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(2)))), 0);
  e = kor::PrevEntry(b).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(1));
  // Emptying the last group: the end of the data.
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(7)))), 0);
  ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(6)))), 0);
  const kor::Found end = kor::NextEntry(b);
  EXPECT_EQ(end.entry, nullptr);
  EXPECT_EQ(kor::Code(end.status), 0);
  e = kor::PrevEntry(b).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), Key(1));
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(b, 2));
}

TEST(RemoveEmptyGroup, ShrinkRuleWithTenInitialGroups) {
  DatasetShape shape;
  shape.initialGroups = 10;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(TwoPerGroup(b, 40));
  ASSERT_EQ(b->header.groupCount, 20);
  ASSERT_EQ(b->header.spareGroups, 0);
  // Emptying groups from the front: each removal frees one group.
  struct Step {
    uint16_t groups, spares;
  };
  std::vector<Step> expected;
  for (uint16_t g = 19; g >= 1; --g) {
    uint16_t spares;
    if (g == 19) spares = 1;            // the first removal keeps its slot
    else if (g >= 9) spares = 1;        // a slot goes back with each removal
    else spares = static_cast<uint16_t>(1 + (9 - g));  // below 9 the spares gather
    expected.push_back({g, spares});
  }
  int next = 0;
  for (const Step &s : expected) {
    SCOPED_TRACE(s.groups);
    ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(next++)))), 0);
    ASSERT_EQ(kor::Code(kor::DeleteRecord(b, U(Key(next++)))), 0);
    EXPECT_EQ(b->header.groupCount, s.groups);
    EXPECT_EQ(b->header.spareGroups, s.spares);
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(b, 40u - next));  // includes the file lengths
    EXPECT_EQ(kortest::FileSize(ds.paths().data), (s.groups + s.spares) * 1024);
  }
  EXPECT_EQ(kortest::FileSize(ds.paths().data), 10 * 1024);
}

}  // namespace

// Copies of whole groups held in memory: a read by key of a group met before
// costs no read of the data file; the budget (the GroupCacheKilobytes
// setting) bounds them and 0 turns them off; the shared modes use them while
// nobody else changes the dataset (sharing_first_keys_test has other
// processes change it); and what they hold is always what the files hold,
// across a close and a reopen.
#include <gtest/gtest.h>

#include <string>

#include "files/group_cache.h"
#include "maint_fixture.h"
#include "platform/fault.h"

namespace kortest {
namespace {

constexpr int RECORDS = 600;

class GroupCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kor::gGroupCacheKilobytes;
    ASSERT_EQ(Create(files.name, 20, 1024, 1, 0, "$"), 0);
    Opened ds(files.name, MODE_EXCLUSIVE);
    ASSERT_EQ(ds.code, 0);
    for (int i = 0; i < RECORDS; ++i) ASSERT_EQ(Put(ds, i, 1), 0) << i;
  }
  void TearDown() override { kor::gGroupCacheKilobytes = saved_; }

  static int16_t Put(Opened &ds, int i, int version) {
    Str key(KeyOf(i)), record(RecordData(KeyOf(i) + std::to_string(version), 60));
    int16_t options = PUT_PACKED;
    return KorPut(&ds.handle, &key, &record, &options);
  }
  static std::string Get(Opened &ds, int i, int16_t *code) {
    Str value(KeyOf(i)), found, primary, record;
    int16_t key = 0, options = GET_FIND | RETURN_PACKED;
    *code = KorGet(&ds.handle, &key, &options, &value, &found, &primary, &record);
    return record.bytes();
  }
  // After AlwaysHoldWhatTheFilesHold's changes: every third record from 0
  // replaced (version 2), every third from 1 deleted, 200 new (version 3).
  static void ExpectLastVersions(Opened &ds) {
    for (int i = 0; i < RECORDS + 200; ++i) {
      int16_t code = 0;
      const std::string record = Get(ds, i, &code);
      if (i < RECORDS && i % 3 == 1) {
        EXPECT_EQ(code, KOR_NOT_FOUND) << i;
        continue;
      }
      ASSERT_EQ(code, 0) << i;
      const int version = i >= RECORDS ? 3 : i % 3 == 0 ? 2 : 1;
      EXPECT_EQ(record, RecordData(KeyOf(i) + std::to_string(version), 60)) << i;
    }
  }
  // Data-file reads made by reading the records once more after two passes
  // (in the shared modes the first reads come before the copies are taken).
  static uint32_t ReadsOfASecondPass(Opened &ds) {
    int16_t code = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < RECORDS; i += 7) Get(ds, i, &code);
    }
    kor::plat::FaultWatch();
    for (int i = 0; i < RECORDS; i += 7) {
      std::string record = Get(ds, i, &code);
      EXPECT_EQ(code, 0) << i;
    }
    const uint32_t reads = kor::plat::FaultCount(kor::plat::FaultKind::kRead);
    kor::plat::FaultDisarm();
    return reads;
  }

  TempDir dir;
  DatasetFiles files{dir.File("copies")};
  uint32_t saved_ = 0;
};

TEST_F(GroupCopies, SpareTheReadsOfGroupsMetBeforeWithinTheirBudget) {
  struct Case {
    const char *name;
    int16_t mode;
    uint32_t kilobytes;
    bool none;  // no read at all in the second pass
  } cases[] = {
      {"exclusive, default budget", MODE_EXCLUSIVE, 8192, true},
      {"read-only, default budget", MODE_READ, 8192, true},
      {"exclusive, turned off", MODE_EXCLUSIVE, 0, false},
      {"exclusive, budget of four groups", MODE_EXCLUSIVE, 4, false},
      // Nobody else changes the dataset: after a few steady refreshes the
      // shared modes keep copies too.
      {"shared update", MODE_SHARED_UPDATE, 8192, true},
      {"shared read", MODE_SHARED_READ, 8192, true},
      {"shared update, turned off", MODE_SHARED_UPDATE, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kor::gGroupCacheKilobytes = c.kilobytes;
    Opened ds(files.name, c.mode);
    ASSERT_EQ(ds.code, 0);
    const uint32_t reads = ReadsOfASecondPass(ds);
    if (c.none) {
      EXPECT_EQ(reads, 0u);
    } else {
      EXPECT_GT(reads, 20u);
    }
    EXPECT_LE(static_cast<uint64_t>(ds.block()->groupCopies.size()) * 1024u, c.kilobytes * 1024u);
  }
}

// Replacements, deletions (groups removed, files cut) and new records
// (groups split, files grown) with copies of only some groups, whose slots
// keep changing hands: every record read back is its last version, in the
// same open and after a reopen without copies.
TEST_F(GroupCopies, AlwaysHoldWhatTheFilesHold) {
  kor::gGroupCacheKilobytes = 6;
  {
    Opened ds(files.name, MODE_EXCLUSIVE);
    ASSERT_EQ(ds.code, 0);
    for (int i = 0; i < RECORDS; i += 3) ASSERT_EQ(Put(ds, i, 2), 0) << i;
    for (int i = 1; i < RECORDS; i += 3) {
      Str key(KeyOf(i));
      ASSERT_EQ(KorDelete(&ds.handle, &key), 0) << i;
    }
    for (int i = RECORDS; i < RECORDS + 200; ++i) ASSERT_EQ(Put(ds, i, 3), 0) << i;
    ExpectLastVersions(ds);
  }
  kor::gGroupCacheKilobytes = 0;
  Opened again(files.name, MODE_READ);
  ASSERT_EQ(again.code, 0);
  ExpectLastVersions(again);
}

}  // namespace
}  // namespace kortest

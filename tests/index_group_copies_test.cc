// Copies of whole groups held in memory: a read by key of a group met before
// costs no read of the data file; the budget (the GroupCacheKilobytes
// setting) bounds them and 0 turns them off; the shared modes use them while
// nobody else changes the dataset (sharing_first_keys_test has other
// processes change it); and what they hold is always what the files hold,
// across a close and a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/group_cache.h"
#include "index/group.h"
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
    int16_t firstKeyCache = 0;  // kilobytes; enough to name one group for each key
  } cases[] = {
      {"exclusive, default budget", MODE_EXCLUSIVE, 8192, true},
      {"exclusive, first-key cache", MODE_EXCLUSIVE, 8192, true, 64},
      {"shared update, first-key cache", MODE_SHARED_UPDATE, 8192, true, 64},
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
    Opened ds(files.name, c.mode, c.firstKeyCache);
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

// A read hands a group's copy to the buffer without copying it, and the
// bytes go back to the copies when the buffer moves on. Reads, changes of
// the groups just read, walks and another open's changes in turn, with
// copies of all groups or of a few whose places keep changing hands: every
// answer is the record's last version, and what the copies hold afterwards
// too (the second pass reads them all from the copies).
TEST_F(GroupCopies, ReadsAndChangesOfTheSameGroupsInTurnSeeTheLastVersion) {
  struct Case {
    const char *name;
    int16_t mode;
    uint32_t kilobytes;
    bool other;  // a second open changes the dataset between the reads
  } cases[] = {
      {"exclusive, copies of all groups", MODE_EXCLUSIVE, 8192, false},
      {"exclusive, copies of four groups", MODE_EXCLUSIVE, 4, false},
      {"shared update", MODE_SHARED_UPDATE, 8192, false},
      {"shared update, another open changing", MODE_SHARED_UPDATE, 8192, true},
      {"shared update, copies of four groups, another open changing", MODE_SHARED_UPDATE, 4, true},
  };
  // The last version of each record (0: not stored): the fixture stored
  // the first RECORDS at version 1, and each case goes on from the last.
  std::vector<int> version(RECORDS + 100, 0);
  std::fill(version.begin(), version.begin() + RECORDS, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kor::gGroupCacheKilobytes = c.kilobytes;
    Opened ds(files.name, c.mode);
    ASSERT_EQ(ds.code, 0);
    std::unique_ptr<Opened> other;
    if (c.other) {
      other = std::make_unique<Opened>(files.name, MODE_SHARED_UPDATE);
      ASSERT_EQ(other->code, 0);
    }
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    for (int step = 0; step < 1500; ++step) {
      const int i = static_cast<int>(next(static_cast<uint32_t>(version.size())));
      int16_t code = 0;
      std::string record = Get(ds, i, &code);
      if (version[i] == 0) {
        ASSERT_EQ(code, KOR_NOT_FOUND) << step << " " << i;
      } else {
        ASSERT_EQ(code, 0) << step << " " << i;
        ASSERT_EQ(record, RecordData(KeyOf(i) + std::to_string(version[i]), 60)) << step << " " << i;
      }
      Opened &writer = c.other && next(2) == 0 ? *other : ds;
      const int j = next(3) == 0 ? static_cast<int>(next(static_cast<uint32_t>(version.size()))) : i;
      if (next(4) == 0 && version[j] != 0) {
        Str key(KeyOf(j));
        ASSERT_EQ(KorDelete(&writer.handle, &key), 0) << step << " " << j;
        version[j] = 0;
      } else {
        const int v = 10 + step;
        ASSERT_EQ(Put(writer, j, v), 0) << step << " " << j;
        version[j] = v;
      }
      if (step % 100 == 0) {
        // A walk over every group by the reader.
        int16_t key = 0;
        ASSERT_EQ(KorBOF(&ds.handle, &key), 0);
        Str value, found, primary, packed;
        int walked = 0;
        for (;;) {
          int16_t options = GET_NEXT | RETURN_PACKED;
          code = KorGet(&ds.handle, &key, &options, &value, &found, &primary, &packed);
          if (code == KOR_NOT_FOUND) break;
          ASSERT_EQ(code, 0) << step;
          ++walked;
        }
        EXPECT_EQ(walked, static_cast<int>(std::count_if(version.begin(), version.end(), [](int v) { return v != 0; })));
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < version.size(); ++i) {
        int16_t code = 0;
        const std::string record = Get(ds, static_cast<int>(i), &code);
        if (version[i] == 0) {
          EXPECT_EQ(code, KOR_NOT_FOUND) << i;
        } else {
          ASSERT_EQ(code, 0) << i;
          EXPECT_EQ(record, RecordData(KeyOf(static_cast<int>(i)) + std::to_string(version[i]), 60)) << i;
        }
      }
    }
  }
}

// A writer's reads in mode 1 take the copies' bytes over once the journal
// holds what they were, and a changed group that the buffer leaves for
// another hands its bytes to the copies: at every point the copies held
// (of this generation) are byte for byte the slots in the data file, and
// one marked checked passes the check.
TEST_F(GroupCopies, AWritersCopiesAreTheDataFilesBytes) {
  struct Case {
    const char *name;
    int16_t mode;
    uint32_t kilobytes;
  } cases[] = {
      {"exclusive, copies of all groups", MODE_EXCLUSIVE, 8192},
      {"exclusive, copies of four groups", MODE_EXCLUSIVE, 4},
      {"shared update", MODE_SHARED_UPDATE, 8192},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kor::gGroupCacheKilobytes = c.kilobytes;
    Opened ds(files.name, c.mode);
    ASSERT_EQ(ds.code, 0);
    kor::DatasetControlBlock *block = ds.block();
    const uint16_t size = block->header.groupSize;
    uint32_t seed = 777;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    int compared = 0;
    for (int step = 0; step < 600; ++step) {
      const int i = static_cast<int>(next(RECORDS + 100));
      if (next(5) == 0) {
        Str key(KeyOf(i));
        const int16_t code = KorDelete(&ds.handle, &key);
        ASSERT_TRUE(code == 0 || code == KOR_NOT_FOUND) << step;
      } else {
        ASSERT_EQ(Put(ds, i, 20 + step), 0) << step;
      }
      if (step % 50 != 49) continue;
      std::vector<uint8_t> slot(size);
      for (size_t k = 0; k < block->groupCopies.size(); ++k) {
        const kor::GroupCopy &copy = block->groupCopies[k];
        if (copy.slot == 0 || copy.generation != block->groupCopyGeneration) continue;
        ASSERT_TRUE(kor::ReadAt(block->dataFile, (copy.slot - 1) * size, slot.data(), size)) << copy.slot;
        ASSERT_EQ(std::memcmp(copy.bytes.get(), slot.data(), size), 0) << step << " slot " << copy.slot;
        if (copy.checked) {
          EXPECT_EQ(kor::CheckGroup(block, copy.bytes.get()), kor::GroupFault::kNone);
        }
        ++compared;
      }
    }
    EXPECT_GT(compared, 20);
  }
}

}  // namespace
}  // namespace kortest

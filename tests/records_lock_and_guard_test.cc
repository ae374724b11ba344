// The scopes of a change: a lock byte held by a MapLockHold is given back
// on every way out unless handed on, and a ChangeGuard that goes without
// Commit puts the block back as the change found it (unless something
// already reached the files).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/map_lock.h"
#include "index/insert.h"
#include "index/search.h"
#include "index/sync.h"
#include "lock_fixture.h"
#include "records/record_io.h"
#include "support/dataset_fixture.h"
#include "support/status_print.h"

namespace {

using kortest::FixtureDataset;
using kortest::HandMadeBlock;

TEST(MapLockHold, GivesItsByteBackOnLeavingUnlessKept) {
  kortest::TempDir dir;
  const std::string lockPath = dir.File("set.krl");
  kortest::WriteFileBytes(lockPath, "");
  HandMadeBlock block(lockPath);
  constexpr uint32_t kByte = 5000;

  {
    kor::MapLockHold hold(block.block, kByte);
    EXPECT_FALSE(hold.held());
    ASSERT_EQ(hold.Take(), kor::Status::kOk);
    EXPECT_TRUE(hold.held());
    EXPECT_EQ(kortest::HeldBytes(lockPath, {kByte}), "held");
  }
  EXPECT_EQ(kortest::HeldBytes(lockPath, {kByte}), "free");

  {
    kor::MapLockHold hold(block.block, kByte);
    ASSERT_EQ(hold.Take(), kor::Status::kOk);
    EXPECT_EQ(hold.Release(), kor::Status::kOk);
    EXPECT_EQ(kortest::HeldBytes(lockPath, {kByte}), "free");
    EXPECT_EQ(hold.Release(), kor::Status::kOk);  // nothing left to give back
  }

  {
    kor::MapLockHold hold(block.block, kByte);
    ASSERT_EQ(hold.Take(), kor::Status::kOk);
    hold.Keep();
  }
  EXPECT_EQ(kortest::HeldBytes(lockPath, {kByte}), "held");
  EXPECT_EQ(kor::Code(kor::ClearMapLock(block.block, kByte)), KOR_OK);
}

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

// A dataset of several groups, written back, with the block as it stands.
class ChangeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data(100, 'd');
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(kor::Code(kor::StoreRecord(b(), U(Key(i)), U(data), 100, kor::StoreRule::kAny)), 0);
    }
    ASSERT_EQ(kor::WriteBack(b(), kor::WriteBackScope::kAll), kor::Status::kOk);
    ASSERT_GT(b()->header.groupCount, 1);
  }
  kor::DatasetControlBlock *b() const { return ds_.block(); }
  // A change in memory only: a record more, in the buffered group.
  void ChangeInMemory() {
    ++b()->header.changeCount;
    b()->headerDirty = 1;
    ASSERT_EQ(kor::Code(kor::StoreRecord(b(), U("k0005a"), U("x"), 1, kor::StoreRule::kAny)), 0);
  }
  bool Present(const char *key) { return kor::FindKey(b(), U(key)).entry != nullptr; }
  FixtureDataset ds_;
};

TEST_F(ChangeGuardTest, AChangeLeftUncommittedIsTakenBack) {
  const kor::MapHeader before = b()->header;
  {
    kor::ChangeGuard guard(b());
    ASSERT_NO_FATAL_FAILURE(ChangeInMemory());
    ASSERT_TRUE(Present("k0005a"));
  }
  EXPECT_EQ(0, std::memcmp(&before, &b()->header, sizeof before));
  EXPECT_EQ(b()->headerDirty, 0);
  EXPECT_FALSE(Present("k0005a"));
  EXPECT_TRUE(Present("k0005"));
  EXPECT_EQ("", kortest::CheckDatasetFiles(b()));
}

TEST_F(ChangeGuardTest, ACommittedChangeStands) {
  {
    kor::ChangeGuard guard(b());
    ASSERT_NO_FATAL_FAILURE(ChangeInMemory());
    guard.Commit();
  }
  EXPECT_TRUE(Present("k0005a"));
  ASSERT_EQ(kor::WriteBack(b(), kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_EQ("", kortest::CheckDatasetFiles(b()));
}

// Once a group of the change reached the data file, the memory cannot be
// put back alone: the guard leaves the block as the change made it.
TEST_F(ChangeGuardTest, AChangeThatReachedTheFilesIsLeftAsItIs) {
  kor::ChangeGuard guard(b());
  ASSERT_NO_FATAL_FAILURE(ChangeInMemory());
  ASSERT_EQ(kor::WriteBack(b(), kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_FALSE(guard.Undo());
  EXPECT_TRUE(Present("k0005a"));
  EXPECT_EQ("", kortest::CheckDatasetFiles(b()));
}

// The buffer is kept only once the change first touches it: a change that
// moves the buffer to other groups, changes one of them and is then taken
// back leaves the buffer byte for byte, and the cursor, as they were; so
// does one that only read.
TEST_F(ChangeGuardTest, TheBufferComesBackAsItWasWhateverTheChangeReadOrChanged) {
  struct Case {
    const char *name;
    const char *key;  // stored in memory by the change; nullptr: only read
  } cases[] = {
      {"a record into another group", "k0029a"},
      {"a record into the buffered group", "k0000a"},
      {"reads of other groups only", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Present("k0000"));
    const kor::Cursor cursor = b()->cursor;
    const uint32_t size = b()->header.groupSize;
    const std::vector<uint8_t> bytes(b()->groupBuffer.get(), b()->groupBuffer.get() + size);
    {
      kor::ChangeGuard guard(b());
      ASSERT_TRUE(Present("k0029"));
      ASSERT_TRUE(Present("k0015"));
      if (c.key != nullptr) {
        ASSERT_EQ(kor::Code(kor::StoreRecord(b(), U(c.key), U("x"), 1, kor::StoreRule::kAny)), 0);
        ASSERT_TRUE(Present(c.key));
      }
    }
    EXPECT_EQ(0, std::memcmp(bytes.data(), b()->groupBuffer.get(), size));
    EXPECT_EQ(cursor.group(), b()->cursor.group());
    EXPECT_EQ(cursor.offset(), b()->cursor.offset());
    EXPECT_EQ(cursor.pending(), b()->cursor.pending());
    EXPECT_EQ(b()->groupDirty, 0);
    if (c.key != nullptr) {
      EXPECT_FALSE(Present(c.key));
    }
    EXPECT_EQ("", kortest::CheckDatasetFiles(b()));
  }
}

TEST_F(ChangeGuardTest, AnEmptyGuardGuardsNothing) {
  kor::ChangeGuard guard;
  ASSERT_NO_FATAL_FAILURE(ChangeInMemory());
  EXPECT_FALSE(guard.Undo());
  EXPECT_TRUE(Present("k0005a"));
}

}  // namespace

// The process's table of open datasets and the String conventions of the
// exported frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/call_frame.h"
#include "api/open_table.h"
#include "support/test_support.h"

namespace {

using kortest::Str;

// Handles are only compared here, never dereferenced.
KorHandle FakeHandle(int i) { return static_cast<KorHandle>(0x10000 + 16 * i); }

class OpenTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (kor::OpenDatasetCount() > 0) {
      // Entries are fakes: empty the table without closing anything.
      for (int i = 0; i <= kor::OPEN_DATASET_CAPACITY; ++i) kor::RemoveOpenDataset(FakeHandle(i));
    }
  }
};

TEST_F(OpenTableTest, RefusesTheEntryAfterTheCapacity) {
  for (int i = 0; i < kor::OPEN_DATASET_CAPACITY; ++i) ASSERT_TRUE(kor::AddOpenDataset(FakeHandle(i)));
  EXPECT_FALSE(kor::AddOpenDataset(FakeHandle(kor::OPEN_DATASET_CAPACITY)));
  EXPECT_FALSE(kor::IsOpenDataset(FakeHandle(kor::OPEN_DATASET_CAPACITY)));
  EXPECT_TRUE(kor::IsOpenDataset(FakeHandle(kor::OPEN_DATASET_CAPACITY - 1)));
}

TEST_F(OpenTableTest, RemovingFromTheMiddleKeepsTheOthers) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(kor::AddOpenDataset(FakeHandle(i)));
  EXPECT_TRUE(kor::RemoveOpenDataset(FakeHandle(2)));
  EXPECT_FALSE(kor::IsOpenDataset(FakeHandle(2)));
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE(kor::IsOpenDataset(FakeHandle(i)));
  EXPECT_EQ(4, kor::OpenDatasetCount());
  EXPECT_FALSE(kor::RemoveOpenDataset(FakeHandle(2)));  // already gone
  EXPECT_FALSE(kor::RemoveOpenDataset(0));
}

TEST_F(OpenTableTest, ZeroAndUnknownHandlesAreNotOpen) {
  EXPECT_FALSE(kor::IsOpenDataset(0));
  EXPECT_FALSE(kor::IsOpenDataset(FakeHandle(7)));
  KorHandle zero = 0;
  EXPECT_EQ(nullptr, kor::ListedBlock(&zero));
  EXPECT_EQ(nullptr, kor::ListedBlock(nullptr));
}

TEST_F(OpenTableTest, AChildProcessDoesNotSeeItsParentsHandles) {
  ASSERT_TRUE(kor::AddOpenDataset(FakeHandle(1)));
  pid_t pid = fork();
  if (pid == 0) _exit(kor::IsOpenDataset(FakeHandle(1)) ? 1 : 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(kor::IsOpenDataset(FakeHandle(1)));
}

TEST(CallFrameTest, InputsAreCopiedZeroEndedAndCutAtCapacity) {
  Str s(std::string("ab\0cd", 5));
  char buf[8];
  ASSERT_TRUE(kor::CopyInput(&s, buf, sizeof buf));
  EXPECT_EQ(5u, kor::InputLength(&s));
  EXPECT_EQ(0, memcmp(buf, "ab\0cd\0", 6));

  Str longer(std::string(8, 'x'));
  EXPECT_FALSE(kor::CopyInput(&longer, buf, sizeof buf));
  EXPECT_EQ(0, buf[0]);

  Str missing;
  EXPECT_TRUE(kor::CopyInput(&missing, buf, sizeof buf));
  EXPECT_EQ(0u, kor::InputLength(&missing));
  EXPECT_EQ(0u, kor::InputLength(nullptr));
}

TEST(CallFrameTest, OutputsAreReplacedByExactlyTheResult) {
  Str held("an older and longer value");
  ASSERT_EQ(kor::Status::kOk, kor::SetOutput(&held, "new", 3));
  EXPECT_EQ("new", held.bytes());

  Str empty;
  ASSERT_EQ(kor::Status::kOk, kor::SetOutput(&empty, "", 0));
  EXPECT_FALSE(empty.missing());
  EXPECT_EQ("", empty.bytes());

  EXPECT_EQ(kor::Status::kBadParameterValue, kor::SetOutput(nullptr, "x", 1));
}

// An output that already has the result's length takes the bytes in place
// (a walk then allocates nothing per step); any other length gets a String
// of its own. Either way the caller sees exactly the result, with the zero
// bytes after it.
TEST(CallFrameTest, OutputsOfTheSameLengthTakeTheResultInPlace) {
  Str held("abcdef");
  const KorStr before = held.get();
  ASSERT_EQ(kor::Status::kOk, kor::SetOutput(&held, "uvwxyz", 6));
  EXPECT_EQ(held.get(), before);
  EXPECT_EQ("uvwxyz", held.bytes());
  EXPECT_EQ(held.get()[6], 0);
  ASSERT_EQ(kor::Status::kOk, kor::SetOutput(&held, "vwxyz", 5));
  EXPECT_EQ("vwxyz", held.bytes());
  EXPECT_EQ(held.get()[5], 0);
  EXPECT_EQ(KorStrLen(held.get()), 5u);
}

}  // namespace

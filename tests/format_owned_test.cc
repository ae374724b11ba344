// The owned buffers and objects: every allocation goes through the
// library's allocator (so an injected failure reaches it), a failure leaves
// the owner as the failure found it, and ownership moves without copies.
// The sanitizer build turns a missed release into a leak report.
#include <gtest/gtest.h>

#include <cstring>

#include "format/owned.h"
#include "platform/fault.h"
#include "dataset/dataset.h"

namespace {

using kor::Fill;
using kor::OwnedArray;
using kor::OwnedBytes;
using kor::plat::FaultKind;

struct FaultOff {
  ~FaultOff() { kor::plat::FaultDisarm(); }
};

TEST(OwnedArray, AllocatesThroughTheLibrarysAllocatorAndFailsWhole) {
  FaultOff off;
  kor::plat::FaultWatch();
  OwnedArray<uint32_t> table;
  ASSERT_TRUE(table.Allocate(4, Fill::kZero));
  EXPECT_EQ(kor::plat::FaultCount(FaultKind::kAlloc), 1u);
  EXPECT_EQ(table.size(), 4u);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i], 0u);

  // A failed allocation replaces what was held by nothing.
  kor::plat::FaultArm(FaultKind::kAlloc, 1, 8);
  EXPECT_FALSE(table.Allocate(8, Fill::kAsIs));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(kor::plat::FaultsInjected(), 1u);
}

TEST(OwnedArray, AResizeThatFailsKeepsTheOldContents) {
  FaultOff off;
  OwnedBytes bytes;
  ASSERT_TRUE(bytes.Allocate(3, Fill::kAsIs));
  std::memcpy(bytes.get(), "abc", 3);
  kor::plat::FaultArm(FaultKind::kAlloc, 1, 8);
  EXPECT_FALSE(bytes.Resize(64));
  kor::plat::FaultDisarm();
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(0, std::memcmp(bytes.get(), "abc", 3));
  ASSERT_TRUE(bytes.Resize(2));
  EXPECT_EQ(bytes.size(), 2u);
  EXPECT_EQ(0, std::memcmp(bytes.get(), "ab", 2));
}

TEST(OwnedArray, MovesLeaveTheSourceEmpty) {
  OwnedBytes first;
  ASSERT_TRUE(first.Allocate(16, Fill::kZero));
  const uint8_t *held = first.get();
  OwnedBytes second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.get(), held);
  OwnedBytes third;
  ASSERT_TRUE(third.Allocate(1, Fill::kZero));
  third = std::move(second);  // the one byte third held is given back
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(third.get(), held);
  EXPECT_EQ(third.size(), 16u);
}

// Values that own something themselves: made empty, and released with the
// array (a group copy table whose copies hold their bytes).
TEST(OwnedArray, ValuesThatOwnAreMadeEmptyAndReleasedWithTheArray) {
  OwnedArray<kor::GroupCopy> copies;
  ASSERT_TRUE(copies.Allocate(3, Fill::kAsIs));
  for (size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(copies[i].slot, 0u);
    EXPECT_TRUE(copies[i].bytes.empty());
  }
  ASSERT_TRUE(copies[1].bytes.Allocate(1024, Fill::kAsIs));
  copies.Reset();
  EXPECT_TRUE(copies.empty());
}

TEST(Owned, ADatasetBlockIsMadeZeroAndEndedWithWhatItOwns) {
  FaultOff off;
  kor::DatasetControlBlock *block = kor::NewDatasetBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->header.groupSize, 0);
  EXPECT_EQ(block->dataFile, 0);
  EXPECT_TRUE(block->groupBuffer.empty());
  ASSERT_TRUE(block->groupBuffer.Allocate(512, Fill::kZero));
  ASSERT_TRUE(block->heldKeys[0].key.Allocate(8, Fill::kZero));
  kor::FreeDatasetBlock(block);

  kor::plat::FaultArm(FaultKind::kAlloc, 1, 8);
  EXPECT_EQ(kor::NewDatasetBlock(), nullptr);
}

}  // namespace

// The walk over a caller's structure stays inside the memory that holds the
// structure's first byte. Each fixture maps pages and takes the last one
// away again (unmapped, or left mapped without access), so that a single
// byte read or written past the end would crash the test.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "packing_support.h"
#include "dataset/dataset.h"

namespace {

using namespace packtest;

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// usable pages of read-write memory followed by one page that cannot be
// touched: unmapped again, or kept mapped with no access at all.
class Pages {
 public:
  Pages(size_t usable, bool unmapTheLast) : size_((usable + 1) * PageSize()) {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(p);
    uint8_t *last = base_ + usable * PageSize();
    if (unmapTheLast) {
      if (munmap(last, PageSize()) != 0) std::abort();
      size_ -= PageSize();
    } else if (mprotect(last, PageSize(), PROT_NONE) != 0) {
      std::abort();
    }
    end_ = last;
    std::memset(base_, 0, usable * PageSize());  // $ handles read as none
  }
  ~Pages() { munmap(base_, size_); }
  // The address offset bytes before the end of the usable memory.
  uint8_t *BeforeEnd(size_t offset) const { return end_ - offset; }
  uint8_t *Start() const { return base_; }

 private:
  size_t size_;
  uint8_t *base_;
  uint8_t *end_;
};

struct RegionCase {
  const char *format;
  size_t room;       // bytes from the structure to the end of usable memory
  int16_t encoded;   // KorEncode's result
  int16_t decoded;   // KorDecode's result, from a record that holds every field
  std::string record;
};

// Formats that fit exactly, and formats that need one byte (or one field)
// more than there is. The room is a multiple of 4, since a structure starts
// on a 4-byte boundary and alignment counts from its address.
const RegionCase kCases[] = {
    {"&", 4, KOR_OK, KOR_OK, Bytes({1, 2, 3, 4})},
    {"&&", 4, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
    {"R2&", 4, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
    {"#", 8, KOR_OK, KOR_OK, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
    {"%#", 8, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
    {"%&", 4, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({1, 2, 3, 4, 5, 6})},  // the Long aligns to 4
    {"%&", 8, KOR_OK, KOR_OK, Bytes({1, 2, 3, 4, 5, 6})},
    {"$*8", 8, KOR_OK, KOR_OK, Bytes({2, 0, 'o', 'k'})},
    {"$*9", 8, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({2, 0, 'n', 'o'})},
    {"$*2$*2$*2%", 8, KOR_OK, KOR_OK, Bytes({0, 0, 0, 0, 0, 0, 1, 0})},
    {"$*2$*2$*2$*2%", 8, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0})},
    {"$", sizeof(KorStr), KOR_OK, KOR_OK, Bytes({0, 0})},
    {"R2$", 2 * sizeof(KorStr) - 4, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({0, 0, 0, 0})},
    {"%$", sizeof(KorStr), KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({1, 0, 0, 0})},
    {"%%$*0", 4, KOR_BAD_FORMAT, KOR_BAD_FORMAT, Bytes({1, 0, 2, 0, 0, 0})},  // nowhere to start
    {"R100&", 12, KOR_BAD_FORMAT, KOR_BAD_FORMAT, std::string(400, '\1')},
};

TEST(Region, EncodeNeverReadsPastTheEnd) {
  for (bool unmap : {true, false}) {
    Pages pages(1, unmap);
    for (const auto &c : kCases) {
      Encoded e = Encode(pages.BeforeEnd(c.room), c.format, "old");
      EXPECT_EQ(e.rc, c.encoded) << c.format << " with " << c.room << " bytes";
      if (e.rc != KOR_OK) {
        EXPECT_EQ(e.bytes, "old");
      }
    }
  }
}

TEST(Region, DecodeNeverWritesPastTheEnd) {
  for (bool unmap : {true, false}) {
    Pages pages(1, unmap);
    for (const auto &c : kCases) {
      std::memset(pages.BeforeEnd(c.room), 0, c.room);  // no handles left by an earlier case
      int16_t rc = Decode(c.record, c.format, pages.BeforeEnd(c.room));
      EXPECT_EQ(rc, c.decoded) << c.format << " with " << c.room << " bytes";
    }
  }
}

// The fields before the one that does not fit are still decoded; the walk
// stops at that field.
TEST(Region, DecodeKeepsWhatFitAndStops) {
  Pages pages(1, true);
  uint8_t *at = pages.BeforeEnd(8);
  EXPECT_EQ(Decode(Bytes({7, 0, 8, 0, 9, 0, 10, 0, 11, 0}), "R4%%", at), KOR_BAD_FORMAT);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(at[2 * i], 7 + i);
}

// A structure may span many pages: the known part of the region grows as
// the walk needs it.
TEST(Region, WalkAcrossSeveralPages) {
  const size_t page = PageSize();
  if (3 * page > 65535) GTEST_SKIP() << "fixed strings cannot span three pages of this size";
  Pages pages(3, true);
  std::memset(pages.Start(), ' ', 3 * page);
  pages.Start()[3 * page - 1] = 'e';
  std::string exact = "$*" + std::to_string(3 * page);
  Encoded e = Encode(pages.Start(), exact);
  ASSERT_EQ(e.rc, KOR_OK);
  EXPECT_EQ(e.bytes.size(), 2 + 3 * page);
  EXPECT_EQ(e.bytes.back(), 'e');
  std::string over = "$*" + std::to_string(3 * page + 1);
  EXPECT_EQ(Encode(pages.Start(), over).rc, KOR_BAD_FORMAT);
  // Many small fields, one page boundary after another.
  std::string format = "R" + std::to_string(3 * page / 4) + "&";
  EXPECT_EQ(Encode(pages.Start(), format).rc, KOR_OK);
  EXPECT_EQ(Encode(pages.Start(), format + "%").rc, KOR_BAD_FORMAT);
  std::string record(3 * page + 2, '\x22');
  EXPECT_EQ(Decode(record, format + "%", pages.Start()), KOR_BAD_FORMAT);
  EXPECT_EQ(pages.Start()[3 * page - 1], 0x22);
}

TEST(Region, StructureInMemoryWithoutAccess) {
  Pages pages(1, false);
  uint8_t *guard = pages.BeforeEnd(0);
  EXPECT_EQ(Encode(guard, "%").rc, kor::ERR_NO_MEMORY_REGION);
  EXPECT_EQ(Decode(Bytes({1, 0}), "%", guard), kor::ERR_NO_MEMORY_REGION);
}

}  // namespace

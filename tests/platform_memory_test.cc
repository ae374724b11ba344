// Counted strings, the allocation wrapper and the memory-region query.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korbase.h"
#include "platform/platform.h"

namespace plat = kor::plat;

namespace {

TEST(PlatformStrings, HoldBytesWithTheirLengthAndTwoZeroBytesAfter) {
  const char bytes[] = {'a', 'b', 0, 'c'};
  KorStr s = plat::StrAlloc(bytes, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plat::StrLen(s), 4u);
  EXPECT_EQ(std::memcmp(s, bytes, 4), 0);  // an embedded zero byte is kept
  // Indexes 4 and 5 lie past the counted length of 4, so these reads are valid only because the
  // allocation includes two extra zero bytes.
  EXPECT_EQ(s[4], 0);
  EXPECT_EQ(s[5], 0);
  plat::StrFree(s);

  // A null source with a nonzero length asks for a zero-filled string. The comparison below spans
  // 9 bytes: the 7 counted ones plus the two after them.
  KorStr zeros = plat::StrAlloc(nullptr, 7);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(plat::StrLen(zeros), 7u);
  EXPECT_EQ(std::string(zeros, 9), std::string(9, '\0'));
  plat::StrFree(zeros);
}

TEST(PlatformStrings, EmptyAndMissingStrings) {
  // With length 0 the source must not matter: if a byte of "xyz" were copied, empty[0] would be
  // 'x' instead of 0.
  for (const void *source : {static_cast<const void *>("xyz"), static_cast<const void *>(nullptr)}) {
    KorStr empty = plat::StrAlloc(source, 0);
    ASSERT_NE(empty, nullptr);  // an empty string is not a missing one
    EXPECT_EQ(plat::StrLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(empty[1], 0);
    plat::StrFree(empty);
  }
  EXPECT_EQ(plat::StrLen(nullptr), 0u);
  plat::StrFree(nullptr);
  EXPECT_EQ(KorStrLen(nullptr), 0u);
  KorStrFree(nullptr);
}

TEST(PlatformStrings, ExportsAreTheSameStrings) {
  KorStr s = KorStrAlloc("hello", 5);
  EXPECT_EQ(plat::StrLen(s), 5u);
  EXPECT_EQ(KorStrLen(s), 5u);
  plat::StrFree(s);  // made by the export, released inside: one representation
  // The opposite direction: made inside, then measured and released through the exports.
  KorStr t = plat::StrAlloc("x", 1);
  EXPECT_EQ(KorStrLen(t), 1u);
  KorStrFree(t);
}

TEST(PlatformStrings, LargeStrings) {
  std::string big(1 << 20, 'q');
  // One differing byte amid the equal ones lets the full comparison notice data copied to the
  // wrong offset.
  big[12345] = 'r';
  KorStr s = plat::StrAlloc(big.data(), static_cast<uint32_t>(big.size()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plat::StrLen(s), big.size());
  EXPECT_EQ(std::string(s, big.size()), big);
  EXPECT_EQ(s[big.size()], 0);
  plat::StrFree(s);
}

TEST(PlatformMemory, ZeroSizedAllocationsAreUniqueBlocks) {
  void *a = plat::MemAlloc(0, false);
  void *b = plat::MemAlloc(0, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Resizing to 0 must still return a live block. It takes over from a, so c is freed below and a
  // is not.
  void *c = plat::MemRealloc(a, 0);
  EXPECT_NE(c, nullptr);
  plat::MemFree(c);
  plat::MemFree(b);
  plat::MemFree(nullptr);
}

TEST(PlatformMemory, ZeroedAndResizedBlocks) {
  auto *zeroed = static_cast<uint8_t *>(plat::MemAlloc(4096, true));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  std::memcpy(zeroed, "keep", 4);
  // From here the block belongs to grown; zeroed may dangle and must not be used or freed.
  auto *grown = static_cast<uint8_t *>(plat::MemRealloc(zeroed, 1 << 20));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "keep", 4), 0);
  plat::MemFree(grown);
  void *fresh = plat::MemRealloc(nullptr, 16);
  EXPECT_NE(fresh, nullptr);
  plat::MemFree(fresh);
}

// Asked at run time because the page size differs between systems; the expectations are therefore
// written in multiples of it.
size_t Page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Some pages of fresh memory; count pages mapped, the rest of the request
// unmapped again, so that the last mapped page has nothing after it.
struct Pages {
  uint8_t *start = nullptr;
  size_t mapped = 0;
  // The count must not exceed reserve, or the subtraction in the munmap length would wrap. When
  // mapping fails, start stays null, which each test using this asserts against first.
  explicit Pages(size_t count, size_t reserve) {
    void *p = mmap(nullptr, reserve * Page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    start = static_cast<uint8_t *>(p);
    mapped = count;
    // Pages(1, 2) maps two pages and gives back the second. With equal counts the length is 0,
    // munmap fails harmlessly and every page stays mapped.
    munmap(start + count * Page(), (reserve - count) * Page());
  }
  ~Pages() {
    if (start != nullptr) munmap(start, mapped * Page());
  }
};

TEST(PlatformMemoryRegion, StackVariable) {
  int onStack[4] = {1, 2, 3, 4};
  const uint8_t *base = nullptr;
  // The size is counted from base, not from the address passed in, so the end of the region is
  // base + size.
  size_t size = plat::MemoryRegion(onStack, sizeof onStack, &base);
  auto *at = reinterpret_cast<const uint8_t *>(onStack);
  ASSERT_GE(size, Page());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % Page(), 0u);
  EXPECT_LE(base, at);
  EXPECT_GE(base + size, at + sizeof onStack);
  EXPECT_LT(at, base + Page());  // base is the page holding the address
}

TEST(PlatformMemoryRegion, HeapBlockIsCoveredAsFarAsAsked) {
  const size_t length = 100000;
  std::vector<uint8_t> block(length);
  const uint8_t *base = nullptr;
  size_t size = plat::MemoryRegion(block.data(), length, &base);
  EXPECT_LE(base, block.data());
  EXPECT_GE(base + size, block.data() + length);
  // It looks no further than it is asked to.
  size_t near = plat::MemoryRegion(block.data(), 1, &base);
  // A single byte lies in one page; the upper bound tolerates one page more, far less than the
  // 100000 bytes asked for above.
  EXPECT_GE(near, Page());
  EXPECT_LE(near, 2 * Page());
}

TEST(PlatformMemoryRegion, StopsAtTheFirstUnmappedPage) {
  Pages pages(1, 2);
  ASSERT_NE(pages.start, nullptr);
  const uint8_t *base = nullptr;
  // Starting at the page's last byte shows that the result is still the whole page, not the one
  // byte left in it.
  uint8_t *last = pages.start + Page() - 1;
  EXPECT_EQ(plat::MemoryRegion(last, 1 << 20, &base), Page());
  EXPECT_EQ(base, pages.start);
  EXPECT_EQ(plat::MemoryRegion(pages.start, SIZE_MAX, &base), Page());  // no overflow in the bound
  // The unmapped page itself.
  EXPECT_EQ(plat::MemoryRegion(pages.start + Page(), 16, &base), 0u);
  EXPECT_EQ(plat::MemoryRegion(pages.start + Page() + 7, 0, &base), 0u);
}

// A guard page is mapped but faults on the first touch: the walk must end
// before it, not crash in it.
TEST(PlatformMemoryRegion, StopsBeforeAnInaccessiblePage) {
  Pages pages(3, 3);
  ASSERT_NE(pages.start, nullptr);
  ASSERT_EQ(mprotect(pages.start + 2 * Page(), Page(), PROT_NONE), 0);
  const uint8_t *base = nullptr;
  // Pages 0 and 1 are readable and page 2 is not, so the walk yields two pages although ten were
  // requested.
  EXPECT_EQ(plat::MemoryRegion(pages.start + 10, 10 * Page(), &base), 2 * Page());
  EXPECT_EQ(plat::MemoryRegion(pages.start + 2 * Page(), 1, &base), 0u);
}

TEST(PlatformMemoryRegion, TheLimitBoundsTheWalk) {
  Pages pages(4, 4);
  ASSERT_NE(pages.start, nullptr);
  const uint8_t *base = nullptr;
  EXPECT_EQ(plat::MemoryRegion(pages.start, 10, &base), Page());
  // Two bytes from the last byte of page 0 reach into page 1, so both pages count.
  EXPECT_EQ(plat::MemoryRegion(pages.start + Page() - 1, 2, &base), 2 * Page());
  // A zero length still reports the page holding the address, provided it is mapped; base moves to
  // page 1.
  EXPECT_EQ(plat::MemoryRegion(pages.start + Page() + 5, 0, &base), Page());
  EXPECT_EQ(base, pages.start + Page());
  EXPECT_EQ(plat::MemoryRegion(pages.start, 4 * Page(), &base), 4 * Page());
}

TEST(PlatformMemoryRegion, NullAddress) {
  const uint8_t *base = reinterpret_cast<const uint8_t *>(1);
  EXPECT_EQ(plat::MemoryRegion(nullptr, 100, &base), 0u);
  // The output pointer may itself be null here.
  EXPECT_EQ(plat::MemoryRegion(nullptr, 100, nullptr), 0u);
}

}  // namespace

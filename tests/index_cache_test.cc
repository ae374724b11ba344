// The first-key cache on a bare control block: its sizing, the order and
// replacement of its elements, and the narrowing of a search range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/key_text.h"
#include "index/cache.h"
#include "index/group.h"
#include "support/dataset_fixture.h"

namespace {

using kortest::MakeGroup;

struct BlockDeleter {
  void operator()(kor::DatasetControlBlock *b) const {
    kor::CacheFree(b);
    delete b;
  }
};
using BlockPtr = std::unique_ptr<kor::DatasetControlBlock, BlockDeleter>;

BlockPtr MakeBlock(uint16_t kilobytes, uint16_t recordSize) {
  BlockPtr b(new kor::DatasetControlBlock{});
  b->self = b.get();
  b->header.firstKeyRecordSize = recordSize;
  b->header.groupSize = 1024;
  b->cacheKilobytes = kilobytes;
  b->cacheCapacity = kilobytes;
  return b;
}

// Offers a group whose first entry has the given key and segment.
void Put(kor::DatasetControlBlock *b, uint32_t group, const std::string &key,
         kor::CacheShift shift = kor::CacheShift::kNone,
         uint16_t segment = 0xFFFF) {
  auto g = MakeGroup(1024, {{segment, key, ""}});
  kor::CachePut(b, group, g.data() + 4, shift);
}

std::vector<uint32_t> Groups(kor::DatasetControlBlock *b) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < b->cacheCount; ++i) out.push_back(kor::Get32(b->cacheArray.get() + i * b->cacheElementSize));
  return out;
}

std::string KeyOf(kor::DatasetControlBlock *b, uint32_t index) {
  return reinterpret_cast<const char *>(b->cacheArray.get() + index * b->cacheElementSize + 6);
}

TEST(CacheCapacity, FromKilobytesAndElementSize) {
  struct {
    uint16_t kilobytes;
    uint16_t recordSize;
    uint16_t capacity;
  } cases[] = {
      {1, 253, 3},        // elements of 260 bytes
      {65535, 24, 2081},  // the quotient cut to 16 bits, within 65400 bytes
      {64, 43, 1308},     // 1310 elements would pass 65400 bytes
      {2, 43, 40},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kilobytes);
    BlockPtr b = MakeBlock(c.kilobytes, c.recordSize);
    Put(b.get(), 1, "k");
    EXPECT_EQ(b->cacheElementSize, c.recordSize + 7);
    EXPECT_EQ(b->cacheCapacity, c.capacity);
    EXPECT_EQ(b->cacheCount, 1);
    EXPECT_LE(static_cast<uint32_t>(b->cacheCapacity) * b->cacheElementSize, 65400u);
  }
}

TEST(CacheCapacity, OffAndEmptyGroupsRecordNothing) {
  BlockPtr off = MakeBlock(0, 43);
  Put(off.get(), 1, "k");
  EXPECT_EQ(off->cacheArray.get(), nullptr);
  BlockPtr b = MakeBlock(1, 43);
  auto empty = MakeGroup(1024, {});
  kor::CachePut(b.get(), 1, empty.data() + 4, kor::CacheShift::kNone);
  EXPECT_EQ(b->cacheArray.get(), nullptr);
  EXPECT_EQ(b->cacheCount, 0);
}

TEST(CachePut, KeepsOrderAndReplacesTheNearerNeighbourWhenFull) {
  BlockPtr b = MakeBlock(1, 253);  // capacity 3
  Put(b.get(), 20, "t");
  Put(b.get(), 10, "k");
  Put(b.get(), 30, "w");
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{10, 20, 30}));

  Put(b.get(), 14, "m");  // 4 from 10, 6 from 20: 10 goes
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{14, 20, 30}));
  Put(b.get(), 25, "u");  // 5 from either: the higher goes
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{14, 20, 25}));
  Put(b.get(), 40, "z");  // beyond the last: the last goes
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{14, 20, 40}));
  Put(b.get(), 5, "a");   // before the first: the first goes
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{5, 20, 40}));
  EXPECT_EQ(KeyOf(b.get(), 0), "a");

  // Refreshing a cached group touches nothing else.
  Put(b.get(), 20, "tt");
  EXPECT_EQ(b->cacheCount, 3);
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{5, 20, 40}));
  EXPECT_EQ(KeyOf(b.get(), 0), "a");
  EXPECT_EQ(KeyOf(b.get(), 1), "tt");
  EXPECT_EQ(KeyOf(b.get(), 2), "z");
}

TEST(CachePut, ShiftRenumbersTheGroupsBehind) {
  BlockPtr b = MakeBlock(1, 43);
  Put(b.get(), 2, "b");
  Put(b.get(), 5, "e");
  Put(b.get(), 9, "i");
  Put(b.get(), 5, "e", kor::CacheShift::kInserted);  // a group was inserted after group 5
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{2, 5, 10}));
  // After an empty group the numbers move all the same.
  auto empty = MakeGroup(1024, {});
  kor::CachePut(b.get(), 2, empty.data() + 4, kor::CacheShift::kInserted);
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{2, 6, 11}));
}

TEST(CacheDropAndRenumber, FollowARemovedGroup) {
  BlockPtr b = MakeBlock(1, 43);
  for (uint32_t g : {1u, 3u, 4u, 7u}) Put(b.get(), g, std::string(1, static_cast<char>('a' + g)));
  kor::CacheDrop(b.get(), 3);
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{1, 4, 7}));
  kor::CacheDrop(b.get(), 2);  // not cached: nothing happens
  EXPECT_EQ(b->cacheCount, 3);
  kor::CacheRenumber(b.get(), 3);
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{1, 3, 6}));
  EXPECT_EQ(kor::CacheFind(b.get(), 3), 1);
  EXPECT_EQ(kor::CacheFind(b.get(), 4), 2);
  EXPECT_EQ(kor::CacheFind(b.get(), 9), 3);
  kor::CacheFree(b.get());
  EXPECT_EQ(b->cacheArray.get(), nullptr);
  EXPECT_EQ(b->cacheCount, 0);
  EXPECT_EQ(b->cacheElementSize, 0);
  EXPECT_EQ(b->cacheCapacity, 1);
  Put(b.get(), 2, "x");  // rebuilt from scratch
  EXPECT_EQ(Groups(b.get()), (std::vector<uint32_t>{2}));
}

TEST(CacheNarrow, NarrowsConservatively) {
  BlockPtr b = MakeBlock(1, 43);
  int32_t low = 0, high = 19;
  Put(b.get(), 5, "m");
  kor::CacheNarrow(b.get(), reinterpret_cast<const uint8_t *>("z"), &low, &high);
  EXPECT_EQ(low, 0);  // one element: nothing happens
  EXPECT_EQ(high, 19);

  Put(b.get(), 9, "t");
  kor::CacheNarrow(b.get(), reinterpret_cast<const uint8_t *>("z"), &low, &high);
  EXPECT_EQ(low, 4);   // only the first element is probed
  EXPECT_EQ(high, 19);

  Put(b.get(), 12, "w");
  Put(b.get(), 15, "y");
  struct {
    const char *key;
    int32_t low, high;
  } cases[] = {
      {"w", 11, 11},  // equal first key: that group alone
      {"u", 8, 11},   // between two cached groups: the higher stays inside
      {"a", 0, 8},  // the first element is not probed once a == b
      {"t", 8, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    low = 0;
    high = 19;
    kor::CacheNarrow(b.get(), reinterpret_cast<const uint8_t *>(c.key), &low, &high);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
  }
  // Group 9 now begins with a continuation of "t": an equal key there counts
  // as greater, so the search still looks below it.
  Put(b.get(), 9, "t", kor::CacheShift::kNone, 2);
  low = 0;
  high = 19;
  kor::CacheNarrow(b.get(), reinterpret_cast<const uint8_t *>("t"), &low, &high);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 8);
}

// The narrowing's word-at-a-time comparison against the byte-at-a-time
// one: the same bisection with the reference comparison must end on the
// same range for every search key. Keys mix the bytes around the letters'
// edges and above 0x7F, in lengths around the word boundaries, and many
// are prefixes of one another or fill their element.
TEST(CacheNarrow, ComparesAsTheByteAtATimeFolding) {
  const uint8_t alphabet[] = {'0', '@', 'A', 'B', 'Z', '[', '`', 'a', 'b', 'z', '{', 0x7F, 0x80, 0xC1, 0xDA, 0xFF};
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  auto randomKey = [&](const std::string &stem) {
    std::string key = stem.substr(0, next() % (stem.size() + 1));
    const size_t length = 1 + next() % 45;
    while (key.size() < length) key.push_back(static_cast<char>(alphabet[next() % sizeof alphabet]));
    return key.substr(0, length);
  };
  BlockPtr b = MakeBlock(64, 43);
  std::string stem = "Rec0000000";
  std::vector<std::string> cached;
  // Elements hold at most 43 bytes of a key: a full one ends where the
  // next element begins. In order, so that searching for a cached key
  // reaches its element.
  for (int i = 0; i < 300; ++i) cached.push_back(randomKey(stem).substr(0, 43));
  std::sort(cached.begin(), cached.end(), [](const std::string &x, const std::string &y) {
    return kor::CompareTextByBytes(true, reinterpret_cast<const uint8_t *>(x.c_str()), kor::UNBOUNDED,
                                   reinterpret_cast<const uint8_t *>(y.c_str()), kor::UNBOUNDED) < 0;
  });
  for (uint32_t g = 1; g <= 300; ++g) Put(b.get(), g, cached[g - 1], kor::CacheShift::kNone, g % 17 == 0 ? 2 : 0xFFFF);
  ASSERT_EQ(b->cacheCount, 300);
  // Each cached key itself, one byte shorter, in the other case and one
  // byte longer; then random keys, half of them beginning like a cached key.
  std::vector<std::string> keys;
  for (const std::string &c : cached) {
    std::string other = c;
    for (char &ch : other) ch = static_cast<char>(std::isalpha(static_cast<unsigned char>(ch)) ? ch ^ 0x20 : ch);
    for (const std::string &k : {c, c.substr(0, c.size() - 1), other, c + "0", c + "\xFF"}) {
      if (!k.empty()) keys.push_back(k);
    }
  }
  for (int trial = 0; trial < 20000; ++trial) keys.push_back(randomKey(trial % 2 == 0 ? cached[next() % cached.size()] : stem));
  for (const std::string &key : keys) {
    const auto *text = reinterpret_cast<const uint8_t *>(key.c_str());
    int32_t low = 0, high = 299;
    kor::CacheNarrow(b.get(), text, &low, &high);
    int32_t wantLow = 0, wantHigh = 299;
    for (int32_t a = 0, z = 299; a < z;) {
      const int32_t m = (a + z) / 2;
      const auto *element = reinterpret_cast<const uint8_t *>(cached[m].c_str());
      int r = kor::CompareTextByBytes(true, element, kor::UNBOUNDED, text, kor::UNBOUNDED);
      if (r == 0 && (m + 1) % 17 == 0) r = 1;  // a continuation counts as greater
      if (r == 0) {
        wantLow = wantHigh = m;
        break;
      }
      if (r > 0) {
        wantHigh = m;
        if (wantHigh < wantLow) {
          wantHigh = wantLow;
          break;
        }
        z = m - 1;
      } else {
        wantLow = m;
        a = m + 1;
      }
    }
    ASSERT_EQ(low, wantLow) << key;
    ASSERT_EQ(high, wantHigh) << key;
  }
}

}  // namespace

// The slots whose liveness differs between the group table an open held and
// the one it read again after another process's change: those first-key
// records are read again into the open's copy of the first-key file. The
// short comparison of the common case (a split or a removal or two) must
// give what the slot-by-slot comparison gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "index/first_keys.h"

namespace {

using Table = std::vector<uint32_t>;

// The plain definition: slots listed by exactly one of the two tables.
std::vector<uint32_t> Expected(const Table &before, const Table &after) {
  std::set<uint32_t> a, b;
  for (uint32_t e : before) a.insert(e & 0xFFFFFF);
  for (uint32_t e : after) b.insert(e & 0xFFFFFF);
  std::vector<uint32_t> out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  out.erase(std::remove(out.begin(), out.end(), 0u), out.end());
  return out;
}

std::vector<uint32_t> Changed(const Table &before, const Table &after) {
  kor::OwnedArray<uint32_t> slots;
  uint32_t count = 99;
  EXPECT_TRUE(kor::SlotsOfChangedLiveness(before.data(), static_cast<uint32_t>(before.size()), after.data(),
                                          static_cast<uint32_t>(after.size()), &slots, &count));
  return std::vector<uint32_t>(slots.get(), slots.get() + count);
}

Table Ascending(uint32_t groups) {
  Table t;
  for (uint32_t g = 1; g <= groups; ++g) t.push_back(g);
  return t;
}

TEST(TableLiveness, HandMadeChanges) {
  const Table base = Ascending(10);
  struct Case {
    const char *what;
    Table before, after;
    std::vector<uint32_t> slots;
  } cases[] = {
      {"nothing changed", base, base, {}},
      {"a split at the front", base, {11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11}},
      {"a split in the middle", base, {1, 2, 3, 4, 5, 12, 6, 7, 8, 9, 10}, {12}},
      {"a split at the end", base, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13}, {13}},
      {"a removal", base, {1, 2, 3, 5, 6, 7, 8, 9, 10}, {4}},
      {"the last group removed", base, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}},
      {"a removal and a split reusing its slot", base, {1, 2, 3, 5, 6, 7, 4, 8, 9, 10}, {}},
      {"a removal and a split in its place", base, {1, 2, 3, 15, 5, 6, 7, 8, 9, 10}, {4, 15}},
      {"splits and removals in several places", base, {16, 1, 3, 4, 17, 5, 6, 8, 9, 10, 18}, {2, 7, 16, 17, 18}},
      {"a removal and a split elsewhere", base, {1, 2, 3, 5, 6, 7, 14, 8, 9, 10}, {4, 14}},
      {"empty before", {}, {3, 1}, {1, 3}},
      {"empty after", {2, 1}, {}, {1, 2}},
      {"flags above the slot are not the slot", {1, 2 | 0x1000000u, 3}, {1, 2, 3}, {}},
      {"slot 0 names no group", {1, 2}, {1, 0, 2}, {}},
      {"everything different", base, {21, 22, 23}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 23}},
  };
  for (const Case &c : cases) EXPECT_EQ(Changed(c.before, c.after), c.slots) << c.what;
}

// Random edits of a large table, few and many: the short comparison and the
// slot maps (past its limit) both give the plain definition.
TEST(TableLiveness, RandomEditsOfLargeTables) {
  std::mt19937 random(20261226);
  for (int round = 0; round < 400; ++round) {
    Table before = Ascending(2000);
    std::shuffle(before.begin(), before.end(), random);
    std::vector<uint32_t> spares;
    for (uint32_t s = 2001; s <= 2300; ++s) spares.push_back(s);
    Table after = before;
    const int edits = round % 4 == 3 ? 200 : 1 + round % 5;
    for (int e = 0; e < edits; ++e) {
      if (random() % 2 == 0 && !spares.empty()) {
        const size_t at = random() % (after.size() + 1);
        after.insert(after.begin() + static_cast<long>(at), spares.back());
        spares.pop_back();
      } else if (!after.empty()) {
        const size_t at = random() % after.size();
        spares.insert(spares.begin(), after[at]);
        after.erase(after.begin() + static_cast<long>(at));
      }
    }
    ASSERT_EQ(Changed(before, after), Expected(before, after)) << "round " << round;
  }
}

// A damaged table that names a slot twice: every slot whose liveness
// changed is still found; at most a slot listed by both comes out too.
TEST(TableLiveness, DamagedTableNamingASlotTwice) {
  const Table before = {1, 2, 3, 4, 5, 3};
  const Table after = {1, 2, 6, 4, 5, 3};
  const std::vector<uint32_t> got = Changed(before, after);
  const std::vector<uint32_t> wanted = Expected(before, after);
  EXPECT_TRUE(std::includes(got.begin(), got.end(), wanted.begin(), wanted.end()));
  EXPECT_NE(std::find(got.begin(), got.end(), 6u), got.end());
}

}  // namespace

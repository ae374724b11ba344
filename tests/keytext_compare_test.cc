// Key comparison: three-way, bytes unsigned, ASCII letters folded to lower
// case on request, bounded by the first length unless either is unbounded.
#include <gtest/gtest.h>

#include <string>

#include "keys/key_text.h"

namespace {

using kor::UNBOUNDED;

int Sign(int v) { return (v > 0) - (v < 0); }

struct CompareCase {
  bool ignoreCase;
  std::string a;
  int32_t lengthA;
  std::string b;
  int32_t lengthB;
  int expected;  // -1, 0 or 1
};

int Compare(const CompareCase &c) {
  return Sign(kor::CompareText(c.ignoreCase, reinterpret_cast<const uint8_t *>(c.a.c_str()),
                               c.lengthA, reinterpret_cast<const uint8_t *>(c.b.c_str()),
                               c.lengthB));
}

TEST(CompareText, Table) {
  const CompareCase cases[] = {
      // case folding
      {true, "smith", UNBOUNDED, "SMITH", UNBOUNDED, 0},
      {false, "smith", UNBOUNDED, "SMITH", UNBOUNDED, 1},
      {false, "SMITH", UNBOUNDED, "smith", UNBOUNDED, -1},
      {true, "Smith", UNBOUNDED, "smitH", UNBOUNDED, 0},
      // folding goes to lower case: 0x5B..0x60 sort before letters, 0x7B..0x7E after
      {true, "KEY_A", UNBOUNDED, "KEYA", UNBOUNDED, -1},
      {true, "KEY{", UNBOUNDED, "KEYZ", UNBOUNDED, 1},
      {true, "[", UNBOUNDED, "A", UNBOUNDED, -1},
      {false, "[", UNBOUNDED, "A", UNBOUNDED, 1},
      {true, "~", UNBOUNDED, "z", UNBOUNDED, 1},
      {true, "@", UNBOUNDED, "a", UNBOUNDED, -1},
      // only the 26 ASCII letters fold
      {true, "\xC4", UNBOUNDED, "\xE4", UNBOUNDED, -1},
      {false, "\xC4", UNBOUNDED, "\xE4", UNBOUNDED, -1},
      // bytes compare as unsigned values
      {true, "\x80", UNBOUNDED, "\x7F", UNBOUNDED, 1},
      {false, "a\xFF", UNBOUNDED, "a\x01", UNBOUNDED, 1},
      // a proper prefix sorts first (the zero byte is the smallest)
      {true, "AB", UNBOUNDED, "ABC", UNBOUNDED, -1},
      {true, "ABC", UNBOUNDED, "AB", UNBOUNDED, 1},
      {true, "", UNBOUNDED, "", UNBOUNDED, 0},
      {true, "", UNBOUNDED, "\x01", UNBOUNDED, -1},
      // bounded: at most lengthA positions, lengthB not consulted
      {true, "ABC", 2, "ABX", 2, 0},
      {true, "AB", 3, "ABC", 3, -1},
      {true, "ABC", 3, "AB", 2, 1},
      {true, "SMI", 3, "smith", 5, 0},
      {true, "A", 0, "B", 0, 0},
      {true, "ABC", 3, "ABD", 99, -1},
      // either length unbounded compares the whole texts
      {true, "ABC", 2, "ABX", UNBOUNDED, -1},
      {true, "ABC", UNBOUNDED, "ABX", 2, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Compare(c), c.expected)
        << "ignoreCase " << c.ignoreCase << " '" << c.a << "' " << c.lengthA << " '" << c.b
        << "' " << c.lengthB;
  }
}

// A bounded comparison ends, equal, where both texts have their zero byte:
// whatever follows it in either buffer is never looked at.
TEST(CompareText, BoundedScanStopsWhereBothTextsEnd) {
  const uint8_t a[] = {'A', 'b', 0, 'X', 0};
  const uint8_t b[] = {'a', 'B', 0, 'Y', 0};
  EXPECT_EQ(kor::CompareText(true, a, 5, b, 5), 0);
  EXPECT_EQ(kor::CompareText(true, a, UNBOUNDED, b, UNBOUNDED), 0);
}

TEST(CompareText, CharOverloadAgrees) {
  EXPECT_EQ(Sign(kor::CompareText(true, "Key", UNBOUNDED, "KEY", UNBOUNDED)), 0);
  EXPECT_EQ(Sign(kor::CompareText(false, "\xE4", UNBOUNDED, "a", UNBOUNDED)), 1);
}

}  // namespace

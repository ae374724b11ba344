// Key comparison: three-way, bytes unsigned, ASCII letters folded to lower
// case on request, bounded by the first length unless either is unbounded.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "format/key_text.h"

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

namespace {

// A text in a heap block of exactly its bytes up to and including its
// first zero byte, so that a read past what the comparison may look at is
// caught by the address sanitizer.
std::vector<uint8_t> Exact(std::string text, size_t at, uint8_t value) {
  text[at] = static_cast<char>(value);
  const size_t end = std::strlen(text.c_str());
  std::vector<uint8_t> exact(text.begin(), text.begin() + static_cast<ptrdiff_t>(end));
  exact.push_back(0);
  exact.shrink_to_fit();
  return exact;
}

}  // namespace

// The comparison a word at a time agrees with the one a byte at a time for
// every pair of byte values, at positions inside the first word, at the
// edges of words and in the bytes after the last whole word, bounded and
// unbounded, and reads no byte that the byte-at-a-time scan could not.
TEST(CompareText, WordAtATimeAgreesWithByteAtATimeForEveryByteValue) {
  // Equal after folding, so that the position under test decides: in every
  // byte in two cases, in a byte or two of each word, and
  // identical.
  const std::pair<std::string, std::string> bases[] = {
      {"abcdefghijKLMNOPQRSTu", "ABCDEFGHIJklmnopqrstU"},
      {"abcdefghijklmnopqrstu", "aBcdefghijKlmNopqrStu"},
      {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrstu"}};
  for (const auto &[baseA, baseB] : bases) {
    for (size_t at : {0u, 3u, 7u, 8u, 9u, 15u, 16u, 20u}) {
      for (size_t length : {at + 1, baseA.size()}) {
        SCOPED_TRACE(baseB + " at " + std::to_string(at) + ", length " + std::to_string(length));
        std::vector<std::vector<uint8_t>> as, bs;
        for (int v = 0; v < 256; ++v) {
          as.push_back(Exact(baseA.substr(0, length), at, static_cast<uint8_t>(v)));
          bs.push_back(Exact(baseB.substr(0, length), at, static_cast<uint8_t>(v)));
        }
        const int32_t bounds[] = {UNBOUNDED, static_cast<int32_t>(at), static_cast<int32_t>(at + 1),
                                  static_cast<int32_t>(length), static_cast<int32_t>(length + 4)};
        for (int x = 0; x < 256; ++x) {
          for (int y = 0; y < 256; ++y) {
            const uint8_t *a = as[x].data();
            const uint8_t *b = bs[y].data();
            for (int32_t bound : bounds) {
              const int want = Sign(kor::CompareTextByBytes(true, a, bound, b, bound));
              const int got = Sign(kor::CompareText(true, a, bound, b, bound));
              if (want != got) {
                ADD_FAILURE() << "bytes " << x << " and " << y << ", bound " << bound << ": " << got
                              << " instead of " << want;
                return;
              }
            }
          }
        }
      }
    }
  }
}

// CompareFolded over a counted stretch with zero bytes inside: they are
// compared like any other byte, and the first folded difference decides.
TEST(CompareText, FoldedComparisonOfCountedBytes) {
  struct Case {
    std::string a, b;
    int expected;
  } cases[] = {
      {std::string("ab\0cdefghij", 11), std::string("AB\0CDEFGHIJ", 11), 0},
      {std::string("ab\0cdefghij", 11), std::string("AB\0CDEFGHIK", 11), -1},
      {std::string("abcdefgh\0z", 10), std::string("ABCDEFGH\0A", 10), 1},
      {"Z@[`{", "z@[`{", 0},
      {"@", "`", -1},
      {"\xC4\xE4", "\xC4\xC4", 1},
      {"", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a);
    ASSERT_EQ(c.a.size(), c.b.size());
    EXPECT_EQ(c.expected, Sign(kor::CompareFolded(reinterpret_cast<const uint8_t *>(c.a.data()),
                                                  reinterpret_cast<const uint8_t *>(c.b.data()), c.a.size())));
  }
}

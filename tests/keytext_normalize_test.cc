// Key normalisation: spaces removed at both ends and squeezed inside, every
// other byte kept, and the buffer behind the new end left exactly as the
// moves leave it (the key-lock hash reads those bytes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/key_text.h"

namespace {

// Normalises text in a buffer of exactly its length plus the zero byte and
// returns the whole buffer afterwards.
std::vector<uint8_t> NormalizeInBuffer(const std::string &text) {
  std::vector<uint8_t> buffer(text.begin(), text.end());
  buffer.push_back(0);
  uint8_t *result = kor::NormalizeKey(buffer.data());
  EXPECT_EQ(result, buffer.data());
  return buffer;
}

std::string TextOf(const std::vector<uint8_t> &buffer) {
  return std::string(reinterpret_cast<const char *>(buffer.data()));
}

struct NormalizeCase {
  const char *input;
  const char *expected;
};

TEST(NormalizeKey, SpacesAreTrimmedAndSqueezed) {
  const NormalizeCase cases[] = {
      {"  Smith   John  ", "Smith John"},
      {"Smith John", "Smith John"},
      {"    ", ""},
      {" ", ""},
      {"", ""},
      {"A", "A"},
      {" A", "A"},
      {"A ", "A"},
      {"A  B  C", "A B C"},
      {"  A    B ", "A B"},
      {"A\tB", "A\tB"},            // a tab is an ordinary byte
      {"A \t B", "A \t B"},        // single spaces stay, even around a tab
      {"A  \t  B", "A \t B"},
      {"\xC4  \xE4", "\xC4 \xE4"},  // high bytes are kept as they are
      {"a\x01  b", "a\x01 b"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TextOf(NormalizeInBuffer(c.input)), c.expected) << "input '" << c.input << "'";
  }
}

// The bytes behind the zero byte are what the moves of the text left there,
// byte for byte: trailing trim, leading shift, then one move per run of
// spaces, each moving exactly the rest of the text and its zero byte.
TEST(NormalizeKey, BytesBehindTheEndAreThoseTheMovesLeave) {
  struct BufferCase {
    const char *input;
    std::vector<uint8_t> expected;  // the whole buffer, its final zero included
  };
  const BufferCase cases[] = {
      {"  Smith   John  ",
       {'S', 'm', 'i', 't', 'h', ' ', 'J', 'o', 'h', 'n', 0, 'n', 0, 'n', 0, ' ', 0}},
      {"A  B", {'A', ' ', 'B', 0, 0}},
      {"   ", {0, ' ', ' ', 0}},
      {" a ", {'a', 0, 0, 0}},
      {"a   b", {'a', ' ', 'b', 0, 'b', 0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(NormalizeInBuffer(c.input), c.expected) << "input '" << c.input << "'";
  }
}

TEST(NormalizeKey, StopsAtTheFirstZeroByte) {
  uint8_t buffer[] = {' ', 'a', ' ', ' ', 0, ' ', ' ', 'b', 0};
  kor::NormalizeKey(buffer);
  const uint8_t expected[] = {'a', 0, 0, ' ', 0, ' ', ' ', 'b', 0};
  EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof buffer));
}

TEST(TrimSpaces, EachEndAlone) {
  struct TrimCase {
    const char *input;
    const char *trailing;
    const char *leading;
  };
  const TrimCase cases[] = {
      {"  a b  ", "  a b", "a b  "},
      {"ab", "ab", "ab"},
      {"   ", "", ""},
      {"", "", ""},
      {" x", " x", "x"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> a(c.input, c.input + std::strlen(c.input) + 1);
    std::vector<uint8_t> b = a;
    EXPECT_EQ(kor::TrimTrailingSpaces(a.data()), a.data());
    EXPECT_STREQ(reinterpret_cast<char *>(a.data()), c.trailing) << "'" << c.input << "'";
    EXPECT_EQ(kor::TrimLeadingSpaces(b.data()), b.data());
    EXPECT_STREQ(reinterpret_cast<char *>(b.data()), c.leading) << "'" << c.input << "'";
  }
}

TEST(TrimSpaces, LeadingMoveCarriesOnlyTheRestAndItsZero) {
  uint8_t buffer[] = {' ', ' ', 'a', 'b', 0, 'z'};
  kor::TrimLeadingSpaces(buffer);
  const uint8_t expected[] = {'a', 'b', 0, 'b', 0, 'z'};
  EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof buffer));
}

}  // namespace

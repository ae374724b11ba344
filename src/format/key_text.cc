#include "format/key_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kor {
namespace {

inline uint8_t Fold(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

// Moves the text from `from` (its zero byte included) so that it starts at
// `to`. The bytes left behind the new zero byte are not cleared: lock hashes
// cover the caller's length and see them.
inline void MoveRest(uint8_t *to, uint8_t *from) {
  std::memmove(to, from, std::strlen(reinterpret_cast<char *>(from)) + 1);
}

}  // namespace

uint8_t *TrimTrailingSpaces(uint8_t *text) {
  size_t n = std::strlen(reinterpret_cast<char *>(text));
  if (n == 0) return text;
  size_t last = n - 1;
  while (last > 0 && text[last] == ' ') --last;
  if (text[last] == ' ') {
    text[0] = 0;  // spaces only
  } else {
    text[last + 1] = 0;
  }
  return text;
}

uint8_t *TrimLeadingSpaces(uint8_t *text) {
  uint8_t *p = text;
  while (*p == ' ') ++p;
  if (p != text) MoveRest(text, p);
  return text;
}

uint8_t *NormalizeKey(uint8_t *text) {
  // Only spaces change: a text without one is already normal.
  const size_t length = std::strlen(reinterpret_cast<char *>(text));
  if (std::memchr(text, ' ', length) == nullptr) return text;
  TrimTrailingSpaces(text);
  TrimLeadingSpaces(text);
  for (uint8_t *p = text; *p != 0; ++p) {
    if (p[0] == ' ' && p[1] == ' ') {
      uint8_t *next = p + 2;
      while (*next == ' ') ++next;
      MoveRest(p + 1, next);
    }
  }
  return text;
}

int CompareTextByBytes(bool ignoreCase, const uint8_t *a, int32_t lengthA, const uint8_t *b,
                       int32_t lengthB) {
  bool bounded = lengthA != UNBOUNDED && lengthB != UNBOUNDED;
  for (int32_t i = 0; !bounded || i < lengthA; ++i) {
    uint8_t x = a[i];
    uint8_t y = b[i];
    if (ignoreCase) {
      x = Fold(x);
      y = Fold(y);
    }
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;  // both ended
  }
  return 0;
}

namespace {

// The order of two words that differ, by their first differing byte.
inline int WordOrder(uint64_t x, uint64_t y) {
  const int shift = std::countr_zero(x ^ y) & ~7;
  return ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF) ? -1 : 1;
}

}  // namespace

int CompareFolded(const uint8_t *a, const uint8_t *b, size_t count) {
  if (count < 8) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t x = Fold(a[i]);
      const uint8_t y = Fold(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  // Words equal as they stand are equal folded: keys that share a long
  // beginning pass over it without folding. The last word ends with the
  // stretch and may overlap the one before, whose bytes were equal.
  for (size_t i = 0;; i += 8) {
    if (i + 8 > count) i = count - 8;
    uint64_t x = LoadWord(a + i);
    uint64_t y = LoadWord(b + i);
    if (x != y) {
      x = FoldWord(x);
      y = FoldWord(y);
      if (x != y) return WordOrder(x, y);
    }
    if (i + 8 == count) return 0;
  }
}

// The length of text up to its zero byte, at most bound. memchr stops at
// the first match, so it reads no further than the zero byte.
inline size_t TextLength(const char *text, size_t bound) {
  const void *zero = std::memchr(text, 0, bound);
  return zero == nullptr ? bound : static_cast<size_t>(static_cast<const char *>(zero) - text);
}

// The folding comparison runs over a counted stretch: both texts up to the
// first zero byte of either (that byte included) and, when bounded, no
// further than lengthA. Inside it the texts can both hold a zero byte only
// at its last position, so the first difference there is the first
// difference the byte-at-a-time scan would meet, and no byte beyond what
// that scan may read is read.
int CompareText(bool ignoreCase, const uint8_t *a, int32_t lengthA, const uint8_t *b,
                int32_t lengthB) {
  if (!ignoreCase) return CompareTextByBytes(false, a, lengthA, b, lengthB);
  const char *textA = reinterpret_cast<const char *>(a);
  const char *textB = reinterpret_cast<const char *>(b);
  size_t count;
  if (lengthA == UNBOUNDED || lengthB == UNBOUNDED) {
    count = std::min(std::strlen(textA), std::strlen(textB)) + 1;
  } else {
    if (lengthA <= 0) return 0;
    const size_t bound = static_cast<size_t>(lengthA);
    count = std::min({bound, TextLength(textA, bound) + 1, TextLength(textB, bound) + 1});
  }
  return CompareFolded(a, b, count);
}

}  // namespace kor

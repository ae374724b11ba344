#include "keys/key_text.h"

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

int CompareText(bool ignoreCase, const uint8_t *a, int32_t lengthA, const uint8_t *b,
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

}  // namespace kor

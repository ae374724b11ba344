// Key text: normalisation (spaces) and comparison (ASCII case folding).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kor {

constexpr int32_t UNBOUNDED = -1;

uint8_t *TrimTrailingSpaces(uint8_t *text);
uint8_t *TrimLeadingSpaces(uint8_t *text);
uint8_t *NormalizeKey(uint8_t *text);
int CompareText(bool ignoreCase, const uint8_t *a, int32_t lengthA, const uint8_t *b,
                int32_t lengthB);
// The same comparison made one byte at a time: the reference that
// CompareText, which compares a word at a time, must agree with.
int CompareTextByBytes(bool ignoreCase, const uint8_t *a, int32_t lengthA, const uint8_t *b,
                       int32_t lengthB);
// The first of count positions where the two texts differ after ASCII case
// folding decides: -1 or 1 by the folded bytes as unsigned values, 0 when
// none differ. Zero bytes are compared like any other byte; both texts
// hold at least count bytes.
int CompareFolded(const uint8_t *a, const uint8_t *b, size_t count);

static_assert(std::endian::native == std::endian::little,
              "the first differing byte is found from the low end of a word");

// Eight bytes of text as one word, the first byte lowest.
inline uint64_t LoadWord(const uint8_t *p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A to Z become a to z in all eight bytes at once. Each byte's low seven
// bits plus a constant sets its top bit from 'A' (0x41) on and again from
// '[' (0x5B) on, without a carry into the next byte; bytes with their own
// top bit set are never letters.
inline uint64_t FoldWord(uint64_t x) {
  constexpr uint64_t EVERY_BYTE = 0x0101010101010101ull;
  const uint64_t low = x & (0x7F * EVERY_BYTE);
  const uint64_t fromA = low + (0x80 - 'A') * EVERY_BYTE;
  const uint64_t pastZ = low + (0x80 - 'Z' - 1) * EVERY_BYTE;
  const uint64_t upper = fromA & ~pastZ & ~x & (0x80 * EVERY_BYTE);
  return x | (upper >> 2);
}

// Convenience overloads for char buffers.
inline char *NormalizeKey(char *text) {
  return reinterpret_cast<char *>(NormalizeKey(reinterpret_cast<uint8_t *>(text)));
}
inline int CompareText(bool ignoreCase, const char *a, int32_t lengthA, const char *b,
                       int32_t lengthB) {
  return CompareText(ignoreCase, reinterpret_cast<const uint8_t *>(a), lengthA,
                     reinterpret_cast<const uint8_t *>(b), lengthB);
}

}  // namespace kor

// Key text: normalisation (spaces) and comparison (ASCII case folding).
#pragma once

#include <cstddef>
#include <cstdint>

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

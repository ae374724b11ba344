// Key text: normalisation (spaces) and comparison (ASCII case folding).
#pragma once

#include <cstdint>

namespace kor {

constexpr int32_t UNBOUNDED = -1;

uint8_t *TrimTrailingSpaces(uint8_t *text);
uint8_t *TrimLeadingSpaces(uint8_t *text);
uint8_t *NormalizeKey(uint8_t *text);
int CompareText(bool ignoreCase, const uint8_t *a, int32_t lengthA, const uint8_t *b,
                int32_t lengthB);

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

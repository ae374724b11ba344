// Counted byte strings: a 4-byte length just before the bytes and two zero
// bytes after them, so a string can be handed to code that expects a
// zero-ended text and its length is known without scanning.
#include <cstdlib>
#include <cstring>

#include "korbase.h"
#include "platform/platform.h"

namespace kor::plat {

namespace {
constexpr size_t kLengthBytes = 4;
constexpr size_t kTerminatorBytes = 2;

char *Block(KorStr s) { return s - kLengthBytes; }
}  // namespace

KorStr StrAlloc(const void *bytes, uint32_t length) {
  size_t size = kLengthBytes + static_cast<size_t>(length) + kTerminatorBytes;
  auto *block = static_cast<char *>(std::malloc(size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &length, kLengthBytes);
  char *text = block + kLengthBytes;
  if (bytes != nullptr) {
    if (length > 0) std::memcpy(text, bytes, length);
  } else {
    std::memset(text, 0, length);
  }
  text[length] = 0;
  text[length + 1] = 0;
  return text;
}

uint32_t StrLen(KorStr s) {
  if (s == nullptr) return 0;
  uint32_t length;
  std::memcpy(&length, Block(s), kLengthBytes);
  return length;
}

void StrFree(KorStr s) {
  if (s != nullptr) std::free(Block(s));
}

}  // namespace kor::plat

// The names of return codes.
#include <string>

#include <gtest/gtest.h>

#include "korbase.h"

namespace {

// Copies the text out by its reported length before freeing the KorStr, so the caller gets a
// std::string that owns its bytes and has nothing to release.
std::string NameOf(int16_t code) {
  KorStr name = KorReturnCode(&code);
  std::string text(name, KorStrLen(name));
  KorStrFree(name);
  return text;
}

TEST(ReturnCodes, NamedCodes) {
  // The position in the array is the code, so order matters: KOR_BUSY, the twentieth name, stands
  // for 19.
  const char *names[] = {
      "KOR_OK", "KOR_NOT_FOUND", "KOR_UPDATE_VIOLATION", "KOR_ACCESS_DENIED",
      "KOR_BAD_DATASET_NUMBER", "KOR_BAD_FORMAT", "KOR_INVALID_KEY", "KOR_BAD_PARAMETER_VALUE",
      "KOR_BAD_FILE", "KOR_ALREADY_EXISTS", "KOR_NO_ROOM", "KOR_DISK_FULL", "KOR_OUT_OF_MEMORY",
      "KOR_DOS_ERROR", "KOR_DISK_ERROR", "KOR_DATA_VALIDITY_CHECK", "KOR_INVALID_SECONDARY_KEY",
      "KOR_SEQUENCE_ERROR", "KOR_OUT_OF_FILE_HANDLES", "KOR_BUSY"};
  for (int16_t code = 0; code <= 19; ++code) EXPECT_EQ(NameOf(code), names[code]);
  EXPECT_EQ(NameOf(22), "KOR_INTERUPTED");
}

TEST(ReturnCodes, OtherCodesAreNumbered) {
  // 20, 21 and 23 surround the named 22; the last two are the limits of int16_t.
  const int16_t codes[] = {20, 21, 23, -1, 158, 1003, 32767, -32768};
  for (int16_t code : codes) {
    EXPECT_EQ(NameOf(code), "KOR_OTHER_ERROR (" + std::to_string(code) + ")");
  }
}

TEST(ReturnCodes, TheStringHoldsExactlyTheText) {
  int16_t code = 0;
  KorStr name = KorReturnCode(&code);
  ASSERT_NE(name, nullptr);
  // Six characters for KOR_OK, so a terminating zero would not be counted.
  EXPECT_EQ(KorStrLen(name), 6u);
  KorStrFree(name);
  EXPECT_EQ(KorReturnCode(nullptr), nullptr) << "no code, no name";
}

}  // namespace

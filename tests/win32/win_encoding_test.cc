// Structures packed and unpacked on 32 bits: String handles of 4 bytes,
// Doubles aligned to 4, and every walk bounded by the committed memory
// that VirtualQuery reports.

#include <cstddef>
#include <cstring>

#include "win_support.h"

using namespace wintest;

namespace {

int16_t Encode(void *values, const char *format, Bstr &encoded) {
  Bstr f(format);
  return gKor.KorEncode(values, &f, &encoded);
}

int16_t Decode(const std::string &bytes, const char *format, void *values) {
  Bstr e(bytes), f(format);
  return gKor.KorDecode(&e, &f, values);
}

// Two pages reserved together: the first committed read-write, the second
// as the test asks (0: left reserved only).
struct TwoPages {
  uint8_t *base = nullptr;
  DWORD page = 0;
  explicit TwoPages(DWORD secondProtection) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page = info.dwPageSize;
    base = static_cast<uint8_t *>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(base, page, MEM_COMMIT, PAGE_READWRITE);
    if (secondProtection != 0) VirtualAlloc(base + page, page, MEM_COMMIT, secondProtection);
  }
  ~TwoPages() { VirtualFree(base, 0, MEM_RELEASE); }
  uint8_t *EndOfFirst(size_t back) const { return base + page - back; }
};

}  // namespace

WIN_TEST(StringHandlesAreFourBytesAndDoublesAlignToFour) {
#pragma pack(push, 4)
  struct IntLongString {
    int16_t i;
    int32_t l;
    KorStr s;
  } a = {1, 2, NewBstr("ab")};
  struct IntDouble {
    int16_t i;
    double d;
  } b = {5, 1.5};
#pragma pack(pop)
  static_assert(offsetof(IntLongString, s) == 8 && sizeof(IntLongString) == 12);
  static_assert(offsetof(IntDouble, d) == 4);
  Bstr encoded;
  CHECK_EQ(Encode(&a, "%&$", encoded), KOR_OK);
  CHECK_BYTES(encoded.bytes(), std::string("\x01\x00\x02\x00\x00\x00\x02\x00" "ab", 10));
  SysFreeString(a.s);

  CHECK_EQ(Encode(&b, "%#", encoded), KOR_OK);
  double half = 1.5;
  CHECK_BYTES(encoded.bytes(), std::string("\x05\x00", 2) + std::string(reinterpret_cast<char *>(&half), 8));

  IntDouble back = {0, 0};
  CHECK_EQ(Decode(encoded.bytes(), "%#", &back), KOR_OK);
  CHECK_EQ(back.i, 5);
  CHECK(back.d == 1.5);
}

WIN_TEST(DecodingReplacesTheStructuresStrings) {
  struct {
    KorStr s;
    char fixed[5];
  } v = {NewBstr("old"), {'x', 'x', 'x', 'x', 'x'}};
  CHECK_EQ(Decode(std::string("\x02\x00" "hi" "\x02\x00" "ab", 8), "$,$*5", &v), KOR_OK);
  CHECK_BYTES(BytesOf(v.s), "hi");
  CHECK_BYTES(std::string(v.fixed, 5), "ab   ");
  // An empty String releases the one the handle held and leaves 0.
  CHECK_EQ(Decode(std::string("\x00\x00", 2), "$", &v), KOR_OK);
  CHECK(v.s == nullptr);

  struct Case {
    const char *format;
    std::string bytes;
    int16_t code;
  } cases[] = {
      {"R2%", std::string("\x01\x00\x02\x00\xFF", 5), KOR_OK},
      {"R2%", std::string("\x01\x00\x02\x00\xFF\xFF", 6), 501},
      {"&", std::string("\x01\x00", 2), KOR_BAD_PARAMETER_VALUE},
      {"$*2", std::string("\x03\x00" "abc", 5), KOR_BAD_PARAMETER_VALUE},
      {"$", std::string("\x05\x00" "ab", 4), 504},
      {"%$", std::string("\x01\x00\x07", 3), 503},
      {"", std::string("\x01\x00", 2), KOR_BAD_FORMAT},
      {"?", std::string("\x01\x00", 2), KOR_BAD_FORMAT},
  };
  for (const Case &c : cases) {
    uint8_t target[16] = {};
    CHECK_EQ_NOTE(Decode(c.bytes, c.format, target), c.code, c.format);
  }
  Bstr tooLong(std::string(256, '%'));
  Bstr out("unchanged");
  uint8_t target[1024] = {};
  CHECK_EQ(gKor.KorEncode(target, &tooLong, &out), KOR_BAD_FORMAT);
  CHECK_BYTES(out.bytes(), "unchanged");
}

WIN_TEST(WalksStopAtTheEndOfCommittedMemory) {
  // A Long in the last 4 bytes of a committed page, with nothing usable
  // after it: one Long fits, a second one does not.
  TwoPages reservedAfter(0);
  uint8_t *last = reservedAfter.EndOfFirst(4);
  std::memcpy(last, "\x07\x00\x00\x00", 4);
  Bstr encoded;
  CHECK_EQ(Encode(last, "&", encoded), KOR_OK);
  CHECK_BYTES(encoded.bytes(), std::string("\x07\x00\x00\x00", 4));
  CHECK_EQ(Encode(last, "&&", encoded), KOR_BAD_FORMAT);
  CHECK_EQ(Decode(std::string(8, '\x01'), "&&", last), KOR_BAD_FORMAT);
  CHECK_EQ(Encode(last, "&,$*8", encoded), KOR_BAD_FORMAT);

  // A guard page after it counts as unusable too.
  TwoPages guardAfter(PAGE_READWRITE | PAGE_GUARD);
  last = guardAfter.EndOfFirst(4);
  CHECK_EQ(Encode(last, "&&", encoded), KOR_BAD_FORMAT);

  // A structure may run on into a region of other protection.
  TwoPages readOnlyAfter(PAGE_READONLY);
  last = readOnlyAfter.EndOfFirst(4);
  std::memcpy(last, "\x07\x00\x00\x00", 4);
  CHECK_EQ(Encode(last, "&&", encoded), KOR_OK);
  CHECK_BYTES(encoded.bytes(), std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8));

  // An address in memory that is not committed at all has no region.
  CHECK_EQ(Encode(reservedAfter.base + reservedAfter.page, "&", encoded), 456);
  CHECK_EQ(Decode(std::string(4, '\x01'), "&", reservedAfter.base + reservedAfter.page), 456);
}

// Shared pieces of the packing and field tests: calling the encode and
// decode exports with plain bytes, and record structures laid out as a
// caller declares them (packed to 4, a string handle per $ field).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korbase.h"
#include "support/test_support.h"

namespace packtest {

struct Encoded {
  int16_t rc;
  std::string bytes;  // the encoded String afterwards
  bool missing;       // the encoded String is still a null handle
};

// Encodes values; the encoded String starts as initial (or a null handle).
inline Encoded Encode(void *values, const std::string &format, const char *initial = nullptr) {
  kortest::Str fmt(format);
  kortest::Str out(initial);
  int16_t rc = KorEncode(values, &fmt, &out);
  return {rc, out.bytes(), out.missing()};
}

inline int16_t Decode(const std::string &bytes, const std::string &format, void *values) {
  kortest::Str in(bytes);
  kortest::Str fmt(format);
  return KorDecode(&in, &fmt, values);
}

inline std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string StrText(KorStr s) {
  return s == nullptr ? std::string() : std::string(s, KorStrLen(s));
}

// Releases a structure's string; assign the result back to clear the
// handle (a handle may be only 4-aligned, so no reference to it is taken).
inline KorStr Release(KorStr s) {
  KorStrFree(s);
  return nullptr;
}

#pragma pack(push, 4)
struct IntLongStr {
  int16_t i;
  int32_t l;
  KorStr s;
};
struct IntDouble {
  int16_t i;
  double d;
};
// '%&!#@$$*6R2A3%R2$'
struct Everything {
  int16_t integer;
  int32_t longValue;
  float single;
  double doubleValue;
  int64_t currency;
  KorStr text;
  char fixed[6];
  int16_t counted[6];
  KorStr pair[2];
};
#pragma pack(pop)

static_assert(offsetof(IntLongStr, l) == 4 && offsetof(IntLongStr, s) == 8);
static_assert(offsetof(IntDouble, d) == 4);
static_assert(offsetof(Everything, doubleValue) == 12 && offsetof(Everything, currency) == 20 &&
              offsetof(Everything, text) == 28);
static_assert(offsetof(Everything, fixed) == 28 + sizeof(KorStr));
static_assert(offsetof(Everything, counted) == 34 + sizeof(KorStr));
static_assert(offsetof(Everything, pair) == 48 + sizeof(KorStr));

}  // namespace packtest

// Unpacking a PackedRecord into a structure: what each malformed record
// gives, what is written before an error and what is left alone, strings
// made and released, and round trips of every type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "records/packing.h"
#include "packing_support.h"
#include "platform/platform.h"
#include "dataset/dataset.h"

namespace {

using namespace packtest;

TEST(Decode, RecordsOfTheWrongLength) {
  struct LengthCase {
    const char *format;
    std::string bytes;
    int16_t expected;
  };
  const LengthCase cases[] = {
      {"R2%", Bytes({1, 0, 2, 0, 0xFF}), KOR_OK},                   // one spare byte is ignored
      {"R2%", Bytes({1, 0, 2, 0, 0xFF, 0xFF}), kor::ERR_RECORD_OVERRUN},
      {"%%", Bytes({1, 0}), KOR_OK},                                // ends at a field boundary
      {"&", Bytes({1, 0}), KOR_BAD_PARAMETER_VALUE},                // truncated, as the export says
      {"R2%", Bytes({1, 0, 2}), KOR_BAD_PARAMETER_VALUE},
      {"$*2", Bytes({3, 0, 'a', 'b', 'c'}), KOR_BAD_PARAMETER_VALUE},  // longer than n
      {"$*4", Bytes({3, 0, 'a', 'b'}), KOR_BAD_PARAMETER_VALUE},       // longer than the rest
      {"$*4", Bytes({3}), KOR_BAD_PARAMETER_VALUE},                    // no room for the length
      {"$", Bytes({5, 0, 'a', 'b'}), kor::ERR_STRING_OVERRUN},
      {"%$", Bytes({1, 0, 7}), kor::ERR_LENGTH_MISSING},
      {"R2$", Bytes({0, 0, 9}), kor::ERR_LENGTH_MISSING},
      {"$", Bytes({0, 0, 0, 0}), kor::ERR_RECORD_OVERRUN},
      {"", Bytes({1, 0}), KOR_BAD_FORMAT},
  };
  for (const auto &c : cases) {
    alignas(8) uint8_t structure[64] = {};
    int16_t rc = Decode(c.bytes, c.format, structure);
    EXPECT_EQ(rc, c.expected) << c.format << " from " << c.bytes.size() << " bytes";
  }
}

TEST(Decode, FieldsBeyondTheRecordKeepTheirValues) {
  alignas(4) int16_t values[2] = {-1, -1};
  EXPECT_EQ(Decode(Bytes({1, 0, 2, 0, 0xFF}), "R2%", values), KOR_OK);
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[1], 2);
  values[0] = values[1] = -1;
  EXPECT_EQ(Decode(Bytes({5, 0}), "%%", values), KOR_OK);
  EXPECT_EQ(values[0], 5);
  EXPECT_EQ(values[1], -1);
}

TEST(Decode, EmptyRecordTouchesNothing) {
  alignas(8) uint8_t structure[16];
  std::memset(structure, 0x5A, sizeof structure);
  EXPECT_EQ(Decode("", "%&$$*4", structure), KOR_OK);
  KorStr missing = nullptr;
  kortest::Str fmt("%&");
  EXPECT_EQ(KorDecode(&missing, &fmt, structure), KOR_OK);
  EXPECT_EQ(KorDecode(nullptr, &fmt, structure), KOR_OK);
  for (uint8_t b : structure) EXPECT_EQ(b, 0x5A);
}

// The first error stops the walk: fields before it hold their new values,
// fields after it their old ones, and the fixed string that failed is left
// filled with spaces.
TEST(Decode, StopsAtTheFirstError) {
#pragma pack(push, 4)
  struct Mixed {
    int16_t first;
    char fixed[4];
    int16_t last;
  };
#pragma pack(pop)
  Mixed m{};
  m.first = -1;
  std::memcpy(m.fixed, "wxyz", 4);
  m.last = -1;
  EXPECT_EQ(Decode(Bytes({1, 0, 5, 0, 'a', 'b', 'c', 'd', 'e', 2, 0}), "%$*4%", &m),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(m.first, 1);
  EXPECT_EQ(std::string(m.fixed, 4), "    ");
  EXPECT_EQ(m.last, -1);

  // A string field whose length is cut off: the Integer before it is set,
  // the handle after it untouched.
  IntLongStr rec{};
  rec.i = -1;
  rec.l = -1;
  rec.s = KorStrAlloc("keep", 4);
  KorStr held = rec.s;
  EXPECT_EQ(Decode(Bytes({3, 0, 4, 0, 0, 0, 9}), "%&$", &rec), kor::ERR_LENGTH_MISSING);
  EXPECT_EQ(rec.i, 3);
  EXPECT_EQ(rec.l, 4);
  KorStr after = rec.s;
  EXPECT_EQ(after, held);
  EXPECT_EQ(StrText(rec.s), "keep");
  rec.s = Release(rec.s);
}

TEST(Decode, FixedStringsArePaddedWithSpaces) {
  alignas(4) char text[5];
  std::memset(text, 'Q', sizeof text);
  EXPECT_EQ(Decode(Bytes({2, 0, 'a', 'b'}), "$*5", text), KOR_OK);
  EXPECT_EQ(std::string(text, 5), "ab   ");
  EXPECT_EQ(Decode(Bytes({0, 0}), "$*5", text), KOR_OK);
  EXPECT_EQ(std::string(text, 5), "     ");
  EXPECT_EQ(Decode(Bytes({5, 0, '1', '2', '3', '4', '5'}), "$*5", text), KOR_OK);
  EXPECT_EQ(std::string(text, 5), "12345");
}

TEST(Decode, VariableStringsReplaceWhatTheHandlesHeld) {
  alignas(8) KorStr handles[3] = {KorStrAlloc("old0", 4), KorStrAlloc("old1", 4), nullptr};
  // 'ab ' keeps its trailing space; an empty string leaves no handle at all.
  EXPECT_EQ(Decode(Bytes({3, 0, 'a', 'b', ' ', 0, 0, 2, 0, 0, 'z'}), "R3$", handles), KOR_OK);
  EXPECT_EQ(StrText(handles[0]), "ab ");
  EXPECT_EQ(handles[1], nullptr);
  ASSERT_NE(handles[2], nullptr);
  EXPECT_EQ(StrText(handles[2]), std::string("\0z", 2));
  handles[0] = Release(handles[0]);
  handles[2] = Release(handles[2]);
}

TEST(Decode, FormatRefusals) {
  alignas(8) uint8_t structure[64];
  std::memset(structure, 0x33, sizeof structure);
  const std::string record = Bytes({1, 0, 2, 0});
  for (const std::string &format :
       {std::string(), std::string(256, '%'), std::string("R2 %"), std::string("M%"),
        std::string("m2%"), std::string("%Q"), std::string("Y%")}) {
    EXPECT_EQ(Decode(record, format, structure), KOR_BAD_FORMAT)
        << "format of " << format.size() << " bytes: " << format;
  }
  // Refused before anything was written, but for "%Q": the Integer before
  // the bad byte is already set.
  EXPECT_EQ(structure[0], 1);
  EXPECT_EQ(structure[2], 0x33);
  std::memset(structure, 0x33, sizeof structure);
  for (const std::string &format : {std::string(), std::string(256, '%'), std::string("M%")}) {
    Decode(record, format, structure);
  }
  for (uint8_t b : structure) ASSERT_EQ(b, 0x33);
  kortest::Str in(record);
  EXPECT_EQ(KorDecode(&in, nullptr, structure), KOR_BAD_FORMAT);
}

TEST(Decode, EncodedStringLongerThanItsLengthCanSay) {
  alignas(8) KorStr handle = nullptr;
  // 65535 bytes still fit the 16-bit length.
  std::string fits = Bytes({0xFD, 0xFF}) + std::string(65533, 'a');
  EXPECT_EQ(Decode(fits, "$", &handle), KOR_OK);
  EXPECT_EQ(KorStrLen(handle), 65533u);
  handle = Release(handle);
  // One byte more is refused before anything is written.
  alignas(4) int16_t value = -1;
  EXPECT_EQ(Decode(Bytes({1, 0}) + std::string(65534, 'b'), "%", &value), KOR_BAD_FORMAT);
  EXPECT_EQ(value, -1);
}

TEST(Decode, StructureThatCannotBeLocated) {
  kortest::Str in(Bytes({1, 0}));
  kortest::Str fmt("%");
  EXPECT_EQ(KorDecode(&in, &fmt, nullptr), kor::ERR_NO_MEMORY_REGION);
}

TEST(UnpackRecord, MissingRecordAndStructure) {
  alignas(4) int16_t value = 0;
  const uint8_t record[] = {2, 0, 9, 0};
  EXPECT_EQ(kor::UnpackRecord(nullptr, "%", &value), kor::Status::kOutOfMemory);
  EXPECT_EQ(kor::UnpackRecord(record, "%", nullptr), kor::Status::kNoMemoryRegion);
  EXPECT_EQ(kor::UnpackRecord(nullptr, "%", nullptr), kor::Status::kNoMemoryRegion);
  EXPECT_EQ(kor::UnpackRecord(record, "%", &value), kor::Status::kOk);
  EXPECT_EQ(value, 9);
  // The internal code for a truncated field is its own; only the export
  // turns it into a parameter error.
  const uint8_t shortRecord[] = {1, 0, 9};
  EXPECT_EQ(kor::UnpackRecord(shortRecord, "%", &value), kor::Status::kFieldTruncated);
}

TEST(RoundTrip, EveryTypeComesBackBitForBit) {
  Everything in{};
  in.integer = INT16_MIN;
  in.longValue = -123456789;
  uint32_t singleBits = 0x7FC00001;  // a NaN with a payload
  std::memcpy(&in.single, &singleBits, 4);
  in.doubleValue = -0.0;
  in.currency = INT64_MAX - 7;  // Currency is copied as its 8 bytes
  in.text = KorStrAlloc("a\0b  ", 5);
  std::memcpy(in.fixed, "ab c  ", 6);
  for (int i = 0; i < 6; ++i) in.counted[i] = static_cast<int16_t>(-1000 * i);
  in.pair[0] = KorStrAlloc("\xFF", 1);
  in.pair[1] = nullptr;
  const char *format = "%&!#@$$*6R2A3%R2$";
  Encoded e = Encode(&in, format);
  ASSERT_EQ(e.rc, KOR_OK);

  Everything out{};
  out.pair[1] = KorStrAlloc("stale", 5);  // released by the decode
  ASSERT_EQ(Decode(e.bytes, format, &out), KOR_OK);
  EXPECT_EQ(out.integer, in.integer);
  EXPECT_EQ(out.longValue, in.longValue);
  EXPECT_EQ(0, std::memcmp(&out.single, &in.single, 4));
  EXPECT_EQ(0, std::memcmp(&out.doubleValue, &in.doubleValue, 8));
  EXPECT_TRUE(std::signbit(out.doubleValue));
  int64_t currencyIn = in.currency, currencyOut = out.currency;
  EXPECT_EQ(currencyOut, currencyIn);
  EXPECT_EQ(StrText(out.text), std::string("a\0b  ", 5));
  EXPECT_EQ(std::string(out.fixed, 6), "ab c  ");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.counted[i], in.counted[i]);
  EXPECT_EQ(StrText(out.pair[0]), "\xFF");
  KorStr second = out.pair[1];
  EXPECT_EQ(second, nullptr);

  // Encoding the decoded structure gives the same bytes again.
  EXPECT_EQ(Encode(&out, format).bytes, e.bytes);
  for (Everything *r : {&in, &out}) {
    r->text = Release(r->text);
    r->pair[0] = Release(r->pair[0]);
    r->pair[1] = Release(r->pair[1]);
  }
}

TEST(RoundTrip, CountedGroupsAndKeyMarks) {
  struct CountCase {
    const char *format;
    int elements;  // Longs in the group
  };
  for (const CountCase &c : {CountCase{"R4&", 4}, CountCase{"A4&", 4}, CountCase{"R2A2&", 4},
                             CountCase{"X9R1A4&", 4}, CountCase{"R0A0&", 1}}) {
    alignas(4) int32_t in[4] = {1, -2, 3, -4};
    alignas(4) int32_t out[4] = {};
    Encoded e = Encode(in, c.format);
    ASSERT_EQ(e.rc, KOR_OK) << c.format;
    EXPECT_EQ(e.bytes.size(), 4u * c.elements) << c.format;
    EXPECT_EQ(Decode(e.bytes, c.format, out), KOR_OK) << c.format;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], i < c.elements ? in[i] : 0) << c.format;
  }
}

}  // namespace

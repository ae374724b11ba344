// Fetching one field of a packed record String: numbers and strings, fields
// the walk does not reach, truncated records, and the refusals that leave
// the value variable alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fields_support.h"
#include "dataset/dataset.h"

namespace {

using namespace fieldtest;

const Call kPeople{0, "%$&"};
// '%$&' holding 7, 'Li' and 0x11223344.
const std::string kRecord = Bytes({7, 0, 2, 0, 'L', 'i', 0x44, 0x33, 0x22, 0x11});

TEST(FetchField, EachFieldOfARecord) {
  kortest::Str record(kRecord);
  int16_t id = 0;
  EXPECT_EQ(Fetch(kPeople, record, 1, "%", &id), KOR_OK);
  EXPECT_EQ(id, 7);
  std::string name;
  EXPECT_EQ(FetchText(kPeople, record, 2, &name), KOR_OK);
  EXPECT_EQ(name, "Li");
  int32_t amount = 0;
  EXPECT_EQ(Fetch(kPeople, record, 3, "&", &amount), KOR_OK);
  EXPECT_EQ(amount, 0x11223344);
  EXPECT_EQ(record.bytes(), kRecord);  // a fetch changes nothing
}

TEST(FetchField, FieldsTheWalkDoesNotReachLeaveTheValue) {
  kortest::Str record(kRecord);
  for (int16_t field : {4, 0, -1, 32767}) {
    int32_t value = -5;
    EXPECT_EQ(Fetch(kPeople, record, field, "&", &value), KOR_OK) << field;
    EXPECT_EQ(value, -5) << field;
  }
  // An empty record has no field at all.
  kortest::Str empty("");
  int16_t id = 3;
  EXPECT_EQ(Fetch(kPeople, empty, 1, "%", &id), KOR_OK);
  EXPECT_EQ(id, 3);
}

TEST(FetchField, TruncatedRecords) {
  kortest::Str cut(kRecord.substr(0, 7));
  int32_t amount = -5;
  EXPECT_EQ(Fetch(kPeople, cut, 3, "&", &amount), kor::ERR_FIELD_TRUNCATED);
  EXPECT_EQ(amount, -5);
  int16_t id = 0;
  EXPECT_EQ(Fetch(kPeople, cut, 1, "%", &id), KOR_OK);
  EXPECT_EQ(id, 7);
  // A string whose length passes the end, and a length cut in half.
  std::string name;
  kortest::Str overrun(Bytes({7, 0, 9, 0, 'L', 'i'}));
  EXPECT_EQ(FetchText(kPeople, overrun, 2, &name), kor::ERR_FIELD_TRUNCATED);
  EXPECT_EQ(name, "untouched");
  kortest::Str half(Bytes({7, 0, 2}));
  EXPECT_EQ(FetchText(kPeople, half, 2, &name), kor::ERR_FIELD_TRUNCATED);
  // A field walked over that is cut short is an error even for field 0.
  EXPECT_EQ(Fetch(kPeople, overrun, 0, "%", &id), kor::ERR_FIELD_TRUNCATED);
  // A missing record is truncated as well.
  kortest::Str missing;
  EXPECT_EQ(Fetch(kPeople, missing, 1, "%", &id), kor::ERR_FIELD_TRUNCATED);
}

TEST(FetchField, Refusals) {
  struct RefusalCase {
    const char *what;
    Call call;
    int16_t field;
    const char *type;
    int16_t expected;
  };
  const RefusalCase cases[] = {
      {"string as Integer", kPeople, 2, "%", KOR_BAD_PARAMETER_VALUE},
      {"Long as Single", kPeople, 3, "!", KOR_BAD_PARAMETER_VALUE},
      {"empty description", kPeople, 1, "", KOR_BAD_PARAMETER_VALUE},
      {"neither source", Call{0, ""}, 1, "%", KOR_BAD_PARAMETER_VALUE},
      {"both sources", Call{12345, "%$&"}, 1, "%", KOR_BAD_PARAMETER_VALUE},
      {"bad character", Call{0, "%$Q&"}, 3, "&", KOR_BAD_FORMAT},
      {"letter M", Call{0, "%$M&"}, 3, "&", KOR_BAD_FORMAT},
      {"digit", Call{0, "%$5&"}, 3, "&", KOR_BAD_FORMAT},
      {"pending count", Call{0, "%$A2,&"}, 3, "&", KOR_BAD_FORMAT},
  };
  kortest::Str record(kRecord);
  for (const auto &c : cases) {
    int64_t value = -9;
    EXPECT_EQ(Fetch(c.call, record, c.field, c.type, &value), c.expected) << c.what;
    EXPECT_EQ(value, -9) << c.what;
  }
  // The first byte of the description is all that counts.
  int32_t amount = 0;
  EXPECT_EQ(Fetch(kPeople, record, 3, "&xyz", &amount), KOR_OK);
  EXPECT_EQ(amount, 0x11223344);
  // The walk stops at the field, so a bad byte after it is never read.
  int16_t id = 0;
  EXPECT_EQ(Fetch(Call{0, "%$M&"}, record, 1, "%", &id), KOR_OK);
  EXPECT_EQ(id, 7);
}

TEST(FetchField, MissingArguments) {
  KorHandle handle = 0;
  kortest::Str definitions("%");
  kortest::Str record(Bytes({1, 0}));
  kortest::Str type("%");
  int16_t field = 1;
  EXPECT_EQ(KorFetchField(&handle, &definitions, &record, &field, &type, nullptr),
            KOR_BAD_PARAMETER_VALUE);
  int16_t value = 0;
  EXPECT_EQ(KorFetchField(&handle, &definitions, &record, nullptr, &type, &value),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorFetchField(&handle, &definitions, nullptr, &field, &type, &value),
            kor::ERR_FIELD_TRUNCATED);
  EXPECT_EQ(KorFetchField(&handle, &definitions, &record, &field, nullptr, &value),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorFetchField(nullptr, &definitions, &record, &field, &type, &value), KOR_OK);
  EXPECT_EQ(value, 1);
}

TEST(FetchField, StringsReplaceTheValueVariable) {
  kortest::Str record(Bytes({0, 0, 3, 0, 'a', 0, 'b'}));
  Call call{0, "$R2$"};
  // An empty field gives an empty String, not a missing one.
  kortest::Str value("old");
  int16_t field = 1;
  ASSERT_EQ(Fetch(call, record, field, "$", &value), KOR_OK);
  EXPECT_FALSE(value.missing());
  EXPECT_EQ(value.bytes(), "");
  // Bytes come as they are, zero bytes included; the old String is released.
  ASSERT_EQ(Fetch(call, record, 2, "$", &value), KOR_OK);
  EXPECT_EQ(value.bytes(), std::string("a\0b", 3));
  // A variable holding no String receives one.
  kortest::Str none;
  ASSERT_EQ(Fetch(call, record, 2, "$*3", &none), KOR_OK);
  EXPECT_EQ(none.bytes(), std::string("a\0b", 3));
  // The record ends inside the group of fields 2 and 3, so field 3 is cut.
  EXPECT_EQ(Fetch(call, record, 3, "$", &value), kor::ERR_FIELD_TRUNCATED);
  EXPECT_EQ(value.bytes(), std::string("a\0b", 3));
}

// The value variable may be the record variable itself: the field is taken
// before the record String is released.
TEST(FetchField, IntoTheRecordVariableItself) {
  kortest::Str record(kRecord);
  KorHandle handle = 0;
  kortest::Str definitions("%$&");
  kortest::Str type("$");
  int16_t field = 2;
  ASSERT_EQ(KorFetchField(&handle, &definitions, &record, &field, &type, &record), KOR_OK);
  EXPECT_EQ(record.bytes(), "Li");
}

TEST(FetchField, CountsAndLowerCase) {
  struct CountCase {
    const char *definitions;
    int16_t field;
    std::string record;
    int16_t expected;  // the Integer fetched
  };
  const CountCase cases[] = {
      {"A3%", 1, Bytes({1, 0, 2, 0, 3, 0}), 1},
      {"A3%", 3, Bytes({1, 0, 2, 0, 3, 0}), 3},
      {"a3%", 2, Bytes({1, 0, 2, 0, 3, 0}), 2},
      {"R2$%", 3, Bytes({0, 0, 1, 0, 'x', 9, 0}), 9},
      {"r2$%", 3, Bytes({0, 0, 1, 0, 'x', 9, 0}), 9},
      {"X4$*4%", 2, Bytes({2, 0, 'a', 'b', 6, 0}), 6},
      {"x4$*4%", 2, Bytes({2, 0, 'a', 'b', 6, 0}), 6},
      {"$*2 , %", 2, Bytes({5, 0, 'l', 'o', 'n', 'g', '!', 4, 0}), 4},
  };
  for (const auto &c : cases) {
    kortest::Str record(c.record);
    int16_t value = -1;
    EXPECT_EQ(Fetch(Call{0, c.definitions}, record, c.field, "%", &value), KOR_OK)
        << c.definitions;
    EXPECT_EQ(value, c.expected) << c.definitions;
  }
}

TEST(FetchField, NumbersOfEveryWidth) {
  Call call{0, "%&!#@"};
  std::string bytes;
  for (int i = 0; i < 26; ++i) bytes.push_back(static_cast<char>(0xA0 + i));
  kortest::Str record(bytes);
  const struct {
    int16_t field;
    const char *type;
    int offset;
    int width;
  } cases[] = {{1, "%", 0, 2}, {2, "&", 2, 4}, {3, "!", 6, 4}, {4, "#", 10, 8}, {5, "@", 18, 8}};
  for (const auto &c : cases) {
    uint8_t value[16];
    std::memset(value, 0x55, sizeof value);
    ASSERT_EQ(Fetch(call, record, c.field, c.type, value), KOR_OK) << c.type;
    EXPECT_EQ(0, std::memcmp(value, bytes.data() + c.offset, c.width)) << c.type;
    EXPECT_EQ(value[c.width], 0x55) << c.type;  // exactly the field's width
  }
}

TEST(FetchField, RecordsLongerThanTheirLengthsCanReach) {
  std::string huge = Bytes({1, 0}) + std::string(65534, 'c');
  kortest::Str record(huge);
  int16_t id = -1;
  EXPECT_EQ(Fetch(Call{0, "%"}, record, 1, "%", &id), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(id, -1);
  kortest::Str longest(huge.substr(0, 65535));
  EXPECT_EQ(Fetch(Call{0, "%"}, longest, 1, "%", &id), KOR_OK);
  EXPECT_EQ(id, 1);
}

}  // namespace

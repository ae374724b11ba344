// Storing one field of a packed record String: the blank record an empty
// record becomes, numbers in place, strings that keep, shrink or grow the
// record, and every refusal leaving the record as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fields_support.h"
#include "dataset/dataset.h"

namespace {

using namespace fieldtest;

// A record under these definitions is a 2-byte Integer, a String stored as a 2-byte length and its
// characters, and a 4-byte number. The blank one is 2 + 2 + 4 = 8 zero bytes, and the place of
// field 3 depends on the length of field 2.
const Call kPeople{0, "%$&"};

// Each store works on the record that the one before it left, so the order of the steps matters
// and ASSERT_EQ stops the test at the first store that fails.
TEST(StoreField, IntoAnEmptyRecordThenGrowAndShrink) {
  kortest::Str record("");
  int32_t amount = 0x11223344;
  ASSERT_EQ(Store(kPeople, record, 3, "&", &amount), KOR_OK);
  // The number begins at offset 4, after the id and the zero length, with its low byte first.
  EXPECT_EQ(record.bytes(), Bytes({0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));

  // Five characters are inserted after the length, so the record grows from 8 to 13 bytes and the
  // number moves from offset 4 to 9 unchanged.
  ASSERT_EQ(StoreText(kPeople, record, 2, "Smith"), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({0, 0, 5, 0, 'S', 'm', 'i', 't', 'h', 0x44, 0x33, 0x22, 0x11}));

  // The new text is three characters shorter, so the tail moves back and the record shrinks from
  // 13 to 10 bytes.
  ASSERT_EQ(StoreText(kPeople, record, 2, "Li"), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({0, 0, 2, 0, 'L', 'i', 0x44, 0x33, 0x22, 0x11}));

  // As a 16-bit value -2 is 0xFFFE, which is stored as FE FF. A negative number shows that the
  // sign bits reach the record.
  int16_t id = -2;
  ASSERT_EQ(Store(kPeople, record, 1, "%", &id), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({0xFE, 0xFF, 2, 0, 'L', 'i', 0x44, 0x33, 0x22, 0x11}));

  // An empty text removes the characters but keeps the 2-byte length, so field 3 can still be
  // found at offset 4.
  ASSERT_EQ(StoreText(kPeople, record, 2, ""), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({0xFE, 0xFF, 0, 0, 0x44, 0x33, 0x22, 0x11}));
}

TEST(StoreField, AMissingRecordStartsBlankToo) {
  kortest::Str record;  // a null handle
  int16_t id = 9;
  ASSERT_EQ(Store(kPeople, record, 1, "%", &id), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({9, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StoreField, SameLengthStringIsWrittenInPlace) {
  kortest::Str record(Bytes({1, 0, 3, 0, 'a', 'b', 'c', 7, 0, 0, 0}));
  // Comparing the String itself, and not just its bytes, shows that no new String replaced the old
  // one when the length stayed at three.
  KorStr before = record.get();
  ASSERT_EQ(StoreText(kPeople, record, 2, "xyz"), KOR_OK);
  EXPECT_EQ(record.get(), before);
  EXPECT_EQ(record.bytes(), Bytes({1, 0, 3, 0, 'x', 'y', 'z', 7, 0, 0, 0}));
}

TEST(StoreField, CountedGroupsAndLowerCase) {
  struct GroupCase {
    const char *definitions;
    int16_t field;
    bool text;             // stores the String 'k', else the Integer 5
    std::string expected;  // the record afterwards, from a blank one
  };
  // A count after R or A repeats what follows, and nested counts multiply: "R2A2%$" is four
  // Integers and then a String, so field 4 starts at offset 6 and field 5 at offset 8. The number
  // after X adds no fields: "x10$%" has just two, and its blank is 2 + 2 bytes.
  const GroupCase cases[] = {
      {"R2$", 1, true, Bytes({1, 0, 'k', 0, 0})},
      {"R2$", 2, true, Bytes({0, 0, 1, 0, 'k'})},
      {"r2$", 2, true, Bytes({0, 0, 1, 0, 'k'})},
      {"A3%", 3, false, Bytes({0, 0, 0, 0, 5, 0})},
      {"a3%", 2, false, Bytes({0, 0, 5, 0, 0, 0})},
      {"R2A2%$", 5, true, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'k'})},
      {"R2A2%$", 4, false, Bytes({0, 0, 0, 0, 0, 0, 5, 0, 0, 0})},
      {"x10$%", 1, true, Bytes({1, 0, 'k', 0, 0})},
      {"X10$*8,%", 1, true, Bytes({1, 0, 'k', 0, 0})},  // the fixed length plays no part
      {"X10$*8,%", 2, false, Bytes({0, 0, 5, 0})},
  };
  for (const auto &c : cases) {
    kortest::Str record("");
    Call call{0, c.definitions};
    int16_t number = 5;
    int16_t rc = c.text ? StoreText(call, record, c.field, "k")
                        : Store(call, record, c.field, "%", &number);
    EXPECT_EQ(rc, KOR_OK) << c.definitions << " field " << c.field;
    EXPECT_EQ(record.bytes(), c.expected) << c.definitions << " field " << c.field;
  }
}

TEST(StoreField, FixedLengthIsNotConsulted) {
  kortest::Str record("");
  Call call{0, "$*8"};
  // The text has 12 characters where the definitions say 8, and all 12 are stored behind a length
  // of 12.
  ASSERT_EQ(StoreText(call, record, 1, "twelve bytes", "$*8"), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({12, 0}) + "twelve bytes");
  // Such a record does not fit the structure the definitions describe.
  alignas(4) char structure[8];
  kortest::Str format("$*8");
  EXPECT_EQ(KorDecode(&record, &format, structure), KOR_BAD_PARAMETER_VALUE);
}

TEST(StoreField, FieldsTheWalkDoesNotReach) {
  // Fields count from 1 and kPeople has three, so 0 and -1 lie before the first and 4 and 100
  // after the last. The store still reports success and still turns the empty record into a blank
  // one.
  for (int16_t field : {0, -1, 4, 100}) {
    kortest::Str record("");
    int32_t value = 1;
    EXPECT_EQ(Store(kPeople, record, field, "&", &value), KOR_OK) << field;
    EXPECT_EQ(record.bytes(), std::string(8, '\0')) << field;  // blank, nothing stored
  }
  // A record that ends at a field boundary before the field.
  kortest::Str shortRecord(Bytes({1, 0, 0, 0}));
  int32_t value = 1;
  // The record holds an id and an empty string, so it ends at offset 4, exactly where field 3
  // would start. That counts as not reached; a record that ends inside a field is an error
  // instead.
  EXPECT_EQ(Store(kPeople, shortRecord, 3, "&", &value), KOR_OK);
  EXPECT_EQ(shortRecord.bytes(), Bytes({1, 0, 0, 0}));
}

TEST(StoreField, RefusalsLeaveTheRecordAsItWas) {
  struct RefusalCase {
    const char *what;
    Call call;
    int16_t field;
    const char *type;
    std::string record;
    int16_t expected;
  };
  const std::string people = Bytes({1, 0, 2, 0, 'a', 'b', 3, 0, 0, 0});
  // In the first truncated case the string claims 9 characters but has one, so the walk fails
  // before it reaches field 3. In the second, field 3 is reached but has three of its four bytes.
  // The last three cases fail on definitions that the walk must read before it gets to field 2.
  const RefusalCase cases[] = {
      {"wrong type", kPeople, 2, "%", people, KOR_BAD_PARAMETER_VALUE},
      {"empty description", kPeople, 2, "", people, KOR_BAD_PARAMETER_VALUE},
      {"number as string", kPeople, 1, "$", people, KOR_BAD_PARAMETER_VALUE},
      {"neither source", Call{0, ""}, 1, "%", people, KOR_BAD_PARAMETER_VALUE},
      {"truncated on the way", kPeople, 3, "&", Bytes({1, 0, 9, 0, 'a'}), kor::ERR_FIELD_TRUNCATED},
      {"truncated field", kPeople, 3, "&", Bytes({1, 0, 0, 0, 3, 0, 0}), kor::ERR_FIELD_TRUNCATED},
      {"bad character", Call{0, "%Q$&"}, 2, "$", people, KOR_BAD_FORMAT},
      {"letter M", Call{0, "%M$&"}, 2, "$", people, KOR_BAD_FORMAT},
      {"pending count", Call{0, "% R2 $"}, 2, "$", people, KOR_BAD_FORMAT},
  };
  for (const auto &c : cases) {
    kortest::Str record(c.record);
    kortest::Str value("zz");
    int32_t number = 77;
    // A void pointer carries no type, so the variable has to match the description: a String for
    // "$", and the 32-bit number for the others.
    void *target = std::string(c.type) == "$" ? static_cast<void *>(&value)
                                              : static_cast<void *>(&number);
    EXPECT_EQ(Store(c.call, record, c.field, c.type, target), c.expected) << c.what;
    EXPECT_EQ(record.bytes(), c.record) << c.what;
  }
}

TEST(StoreField, GrammarErrorsOnlyWhereTheWalkGoes) {
  // The walk ends at field 1, before the M.
  kortest::Str record(Bytes({1, 0, 0, 0}));
  int16_t id = 4;
  // With field 2 the walk would have to pass the M and would give KOR_BAD_FORMAT.
  EXPECT_EQ(Store(Call{0, "%M$"}, record, 1, "%", &id), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({4, 0, 0, 0}));
}

TEST(StoreField, EmptyRecordWhoseBlankCannotBeMade) {
  // Making a blank takes the whole definitions, so "%M$" fails here even though field 1 comes
  // before the M, and the result is KOR_BAD_PARAMETER_VALUE instead of KOR_BAD_FORMAT. "R40000&"
  // would need 160000 bytes, more than a record may have.
  for (const char *definitions : {"%M$", "Q", " ", "R2 %", "R40000&"}) {
    kortest::Str record("");
    int16_t id = 1;
    EXPECT_EQ(Store(Call{0, definitions}, record, 1, "%", &id), KOR_BAD_PARAMETER_VALUE)
        << definitions;
    EXPECT_EQ(record.bytes(), "");  // still empty
  }
}

TEST(StoreField, MissingArguments) {
  KorHandle handle = 0;
  kortest::Str definitions("%");
  kortest::Str record(Bytes({1, 0}));
  kortest::Str type("%");
  int16_t field = 1;
  int16_t value = 5;
  // Each of these five calls leaves out one argument, and the check after them shows that none
  // touched the record. Without definitions, handle 0 gives no other source for the layout.
  EXPECT_EQ(KorStoreField(&handle, &definitions, &record, &field, &type, nullptr),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorStoreField(&handle, &definitions, nullptr, &field, &type, &value),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorStoreField(&handle, &definitions, &record, nullptr, &type, &value),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorStoreField(&handle, &definitions, &record, &field, nullptr, &value),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorStoreField(&handle, nullptr, &record, &field, &type, &value),
            KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(record.bytes(), Bytes({1, 0}));
  // A missing handle variable is handle 0.
  EXPECT_EQ(KorStoreField(nullptr, &definitions, &record, &field, &type, &value), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({5, 0}));
  // A missing String value stores an empty string.
  kortest::Str text(Bytes({2, 0, 'a', 'b'}));
  kortest::Str textDefinitions("$");
  kortest::Str textType("$");
  // This is a String variable that holds nothing, unlike the null value pointer refused above.
  KorStr none = nullptr;
  EXPECT_EQ(KorStoreField(&handle, &textDefinitions, &text, &field, &textType, &none), KOR_OK);
  EXPECT_EQ(text.bytes(), Bytes({0, 0}));
}

// Records are limited to 65535 bytes, the reach of their 16-bit lengths.
TEST(StoreField, RecordLengthLimit) {
  Call strings{0, "$$"};
  // Grows to exactly 65535 bytes.
  kortest::Str record(Bytes({0, 0, 0, 0}));
  // The two lengths take 4 bytes, and 4 + 65531 is 65535.
  ASSERT_EQ(StoreText(strings, record, 1, std::string(65531, 'a')), KOR_OK);
  EXPECT_EQ(record.bytes().size(), 65535u);
  // One more byte would pass it: refused, record unchanged.
  KorStr before = record.get();
  EXPECT_EQ(StoreText(strings, record, 2, "b"), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(record.get(), before);
  EXPECT_EQ(record.bytes().size(), 65535u);
  // A record String that is already longer is refused outright.
  std::string huge = Bytes({0, 0, 0xFF, 0xFF}) + std::string(65535, 'c');
  kortest::Str tooLong(huge);
  EXPECT_EQ(StoreText(strings, tooLong, 1, ""), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(tooLong.bytes(), huge);
}

// The value may be the record variable itself: its bytes are taken before
// the old record String is released.
TEST(StoreField, ValueThatIsTheRecordItself) {
  kortest::Str record(Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
  KorHandle handle = 0;
  kortest::Str definitions("%$&");
  kortest::Str type("$");
  int16_t field = 2;
  // The 8 bytes of the old record become the text of field 2: the id stays, the length becomes 8,
  // the old bytes follow, and field 3 moves to offset 12.
  ASSERT_EQ(KorStoreField(&handle, &definitions, &record, &field, &type, &record), KOR_OK);
  EXPECT_EQ(record.bytes(),
            Bytes({1, 0, 8, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(StoreField, NumbersOfEveryWidth) {
  Call call{0, "%&!#@"};
  kortest::Str record("");
  int16_t i = 0x0102;
  int32_t l = 0x03040506;
  float f = 2.5f;
  double d = -1.25;
  int64_t c = 0x0708090A0B0C0D0E;
  ASSERT_EQ(Store(call, record, 1, "%", &i), KOR_OK);
  ASSERT_EQ(Store(call, record, 2, "&", &l), KOR_OK);
  ASSERT_EQ(Store(call, record, 3, "!", &f), KOR_OK);
  ASSERT_EQ(Store(call, record, 4, "#", &d), KOR_OK);
  ASSERT_EQ(Store(call, record, 5, "@", &c), KOR_OK);
  // The expected bytes are copied from the variables in field order, which also shows that fields
  // are packed without padding: 2 + 4 + 4 + 8 + 8 = 26 bytes.
  std::string expected;
  for (auto [p, n] : {std::pair<const void *, size_t>{&i, 2}, {&l, 4}, {&f, 4}, {&d, 8}, {&c, 8}}) {
    expected.append(static_cast<const char *>(p), n);
  }
  EXPECT_EQ(record.bytes(), expected);
}

}  // namespace

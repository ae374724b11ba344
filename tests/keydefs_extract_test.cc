// Taking secondary-key values out of packed records.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fields/key_definitions.h"
#include "platform/platform.h"
#include "dataset/dataset.h"

namespace {

using kor::DatasetControlBlock;

// A packed record: its fields, with the 16-bit total in front.
struct Record {
  std::string fields;
  // Raw copies the number's own bytes, so the records are right on a little-endian machine, as are
  // the hand-written length words below, such as "\x10\x00" for 16.
  Record &I16(int16_t v) { return Raw(&v, 2); }
  Record &I32(int32_t v) { return Raw(&v, 4); }
  // A string is a 16-bit length word followed by its bytes, so "Smith" takes 7 bytes. The cast
  // keeps the low 16 bits, so s must stay below 65536 bytes.
  Record &Str(const std::string &s) {
    uint16_t n = static_cast<uint16_t>(s.size());
    Raw(&n, 2);
    fields += s;
    return *this;
  }
  Record &Raw(const void *p, size_t n) {
    fields.append(static_cast<const char *>(p), n);
    return *this;
  }
  // Packed counts the total afterwards, so a cut record is short by its own total as well. n must
  // not exceed the bytes appended so far, or the subtraction wraps and resize throws.
  Record &Cut(size_t n) {
    fields.resize(fields.size() - n);
    return *this;
  }
  // The total leaves out its own two bytes: Full("Smith") has 2 + 7 + 7 + 12 = 28 bytes of fields,
  // so the total says 28 and the result is 30 bytes long.
  std::string Packed() const {
    uint16_t n = static_cast<uint16_t>(fields.size());
    return std::string(reinterpret_cast<char *>(&n), 2) + fields;
  }
};

struct Keys {
  std::unique_ptr<DatasetControlBlock> block{new DatasetControlBlock()};  // every plain member zero
  explicit Keys(const char *note) { EXPECT_EQ(kor::Code(kor::ParseKeyDefinitions(block.get(), note)), KOR_OK); }
  // The packed copy lives until the call returns; Value reads the entries in the block's table
  // afterwards, not the record. Target 0 fills the old entries, any other number the new ones.
  int16_t Extract(const Record &r, int target) {
    std::string packed = r.Packed();
    return kor::Code(kor::ExtractSecondaryKeys(block->keyTable.get(), block->keyCount,
                                     reinterpret_cast<const uint8_t *>(packed.data()),
                                     block->definitionText, target == 0 ? kor::KeyValues::kOld : kor::KeyValues::kNew));
  }
  // Byte 0 of an entry is the key's prefix, so the value starts at byte 1 and runs to the zero
  // byte. d is an index into the table (0 is the primary key), not a field number.
  std::string Value(int d, int target) const {
    const kor::KeyDescriptor &k = block->keyTable[d];
    const uint8_t *entry = target == 0 ? k.oldEntry : k.newEntry;
    return reinterpret_cast<const char *>(entry + 1);
  }
};

// Layout: Integer, keyed String (10), fixed String of 8, three Longs.
constexpr const char *LAYOUT = "13,%,X10$,$*8,R3&";

Record Full(const std::string &key) {
  return Record().I16(5).Str(key).Str("fixed").I32(1).I32(2).I32(3);
}

TEST(ExtractSecondaryKeys, WritingChecksTheStoredValue) {
  // The limit of 10 applies to the stored bytes: "a", nine blanks and "b" make 11 and are refused,
  // although normalising would leave three. A record ending between two fields is accepted and
  // leaves the key empty. One ending inside a field, up to and including the key, is an overrun,
  // while a cut behind the last key does not matter.
  struct Case {
    const char *what;
    Record record;
    int16_t code;
    std::string value;
  } cases[] = {
      {"whole record", Full("Smith"), KOR_OK, "Smith"},
      {"spaces normalised", Full(" Jo  Ann "), KOR_OK, "Jo Ann"},
      {"exactly the key length", Full("0123456789"), KOR_OK, "0123456789"},
      {"one byte too long", Full("0123456789A"), KOR_INVALID_SECONDARY_KEY, ""},
      {"too long before normalising", Full("a" + std::string(9, ' ') + "b"), KOR_INVALID_SECONDARY_KEY, ""},
      {"separator byte", Full("ab\x01" "cd"), KOR_INVALID_SECONDARY_KEY, ""},
      {"255 bytes", Full(std::string(255, 'k')), KOR_INVALID_SECONDARY_KEY, ""},
      {"ends after the key", Record().I16(5).Str("Key"), KOR_OK, "Key"},
      {"Long cut after the key", Full("Key").Cut(3), KOR_OK, "Key"},
      {"ends before the key", Record().I16(5), KOR_OK, ""},
      {"Integer cut before the key", Record().Raw("\x05", 1), kor::ERR_RECORD_OVERRUN, ""},
      {"length word cut", Record().I16(5).Raw("\x03", 1), kor::ERR_RECORD_OVERRUN, ""},
      {"key bytes cut", Record().I16(5).Str("abcd").Cut(1), kor::ERR_RECORD_OVERRUN, ""},
      {"empty record", Record(), KOR_OK, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new block for each case, so that a value left by the case before cannot pass for this
    // one's.
    Keys keys(LAYOUT);
    EXPECT_EQ(keys.Extract(c.record, 1), c.code);
    if (c.code == KOR_OK) {
      EXPECT_EQ(keys.Value(1, 1), c.value);
    }
    EXPECT_EQ(keys.Value(1, 0), "") << "oldEntry untouched by target 1";
  }
}

TEST(ExtractSecondaryKeys, StoredRecordsAreTakenAsTheyAre) {
  // Target 0 reads the record being replaced: no length or separator check,
  // but a value of 255 bytes or more can never be a key.
  Keys keys(LAYOUT);
  EXPECT_EQ(keys.Extract(Full("0123456789AB"), 0), KOR_OK);
  EXPECT_EQ(keys.Value(1, 0), "0123456789AB");
  EXPECT_EQ(keys.Value(1, 1), "");
  EXPECT_EQ(keys.Extract(Full("a\x01" "b"), 0), KOR_OK);
  EXPECT_EQ(keys.Extract(Full(std::string(254, 'k')), 0), KOR_OK);
  EXPECT_EQ(keys.Value(1, 0), std::string(254, 'k'));
  EXPECT_EQ(keys.Extract(Full(std::string(255, 'k')), 0), KOR_INVALID_SECONDARY_KEY);
  // The length is judged before the record's end: 300 announced, 2 present.
  EXPECT_EQ(keys.Extract(Record().I16(1).Raw("\x2c\x01" "ab", 4), 0), KOR_INVALID_SECONDARY_KEY);
}

TEST(ExtractSecondaryKeys, SeveralKeysStopAtTheFirstError) {
  Keys keys("13,X$*4,$,X3R2$,#");
  // The primary key and three secondary ones: table entries 1, 2 and 3 stand for fields 1, 3 and
  // 4, as field 2 is not keyed.
  ASSERT_EQ(keys.block->keyCount, 4);
  Record good = Record().Str("ab").Str("free text").Str("x").Str("yz").Raw("12345678", 8);
  ASSERT_EQ(keys.Extract(good, 1), KOR_OK);
  EXPECT_EQ(keys.Value(1, 1), "ab");
  EXPECT_EQ(keys.Value(2, 1), "x");
  EXPECT_EQ(keys.Value(3, 1), "yz");

  Keys failing("13,X$*4,$,X3R2$,#");
  Record bad = Record().Str("cd").Str("").Str("long").Str("yz");
  // "long" has 4 bytes where X3 allows 3. The walk ends there, so the valid "yz" behind it is not
  // taken and entry 3 stays empty.
  EXPECT_EQ(failing.Extract(bad, 1), KOR_INVALID_SECONDARY_KEY);
  EXPECT_EQ(failing.Value(1, 1), "cd") << "filled before the error";
  EXPECT_EQ(failing.Value(3, 1), "");

  // An unkeyed string longer than the record is an overrun, not a key.
  Keys overrun("13,X$*4,$,X3R2$,#");
  EXPECT_EQ(overrun.Extract(Record().Str("ab").Raw("\x10\x00" "abc", 5), 1),
            kor::ERR_RECORD_OVERRUN);
}

TEST(ExtractSecondaryKeys, ArgumentsThatCannotBeWalked) {
  Keys keys(LAYOUT);
  std::string packed = Full("k").Packed();
  // Points into packed, which has to stay alive and unchanged for the calls below.
  auto *record = reinterpret_cast<const uint8_t *>(packed.data());
  kor::KeyDescriptor *table = keys.block->keyTable.get();
  int16_t count = keys.block->keyCount;
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, count, nullptr, "%X10$", kor::KeyValues::kNew)), kor::ERR_NO_RECORD);
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, count, record, "", kor::KeyValues::kNew)), KOR_BAD_FORMAT);
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, count, record, nullptr, kor::KeyValues::kNew)), KOR_BAD_FORMAT);
  std::string longText(256, '%');
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, count, record, longText.c_str(), kor::KeyValues::kNew)), KOR_BAD_FORMAT);
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, count, record, "R2,%X10$", kor::KeyValues::kNew)), KOR_BAD_FORMAT);
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, count, record, "%;X10$", kor::KeyValues::kNew)), KOR_BAD_FORMAT);
  // A text that marks more keys than the table holds takes only those.
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, count, record, "%X10R5$", kor::KeyValues::kNew)), KOR_OK);
  // Reading on would have failed: behind "k" and "fixed" the Longs, taken as strings, give a
  // length of 1 and then one of 512, past the end of the record.
  EXPECT_EQ(keys.Value(1, 1), "k");
  // A table of the primary key only: nothing to take.
  EXPECT_EQ(kor::Code(kor::ExtractSecondaryKeys(table, 1, record, "%X10$", kor::KeyValues::kNew)), KOR_OK);
}

}  // namespace

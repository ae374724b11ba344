// Key-definition texts: storing them into a new dataset's block, parsing a
// stored note into the key descriptors, and measuring a text.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fields/key_definitions.h"
#include "notes/notes.h"
#include "platform/platform.h"
#include "dataset/dataset.h"
#include "dataset/lifecycle.h"

namespace {

using kor::DatasetControlBlock;

using Block = std::unique_ptr<DatasetControlBlock>;

// A block as a new dataset has it, without a first-key file so that the
// store touches no file.
Block NewBlock(uint16_t firstKeyRecordSize) {
  // The tests set just the members the store looks at or changes. firstKeyRecordSize is the size
  // before any key definitions, the number that goes in front of the stored note.
  Block b(new DatasetControlBlock());  // every plain member zero
  b->self = b.get();
  b->writable = 1;
  b->header.notesUsed = 1;
  b->header.notesCapacity = kor::NOTES_CAPACITY;
  b->header.firstKeyRecordSize = firstKeyRecordSize;
  b->header.createOptions = 1;
  return b;
}

std::string Note(DatasetControlBlock *b) {
  uint8_t buffer[1024] = {};
  uint32_t length = 0;
  if (kor::Failed(kor::ReadNoteEntry(b, kor::KEY_DEFINITION_NOTE, 4, buffer, &length))) return "<none>";
  return std::string(reinterpret_cast<char *>(buffer), length);
}

std::string Repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(KeyDefinitions, WorkedExampleFillsEveryTable) {
  Block b = NewBlock(13);
  ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(b.get(), "%,X10$,$*8,R3&")), KOR_OK);
  EXPECT_EQ(Note(b.get()), "13,%,X10$,$*8,R3&");
  // Raised by the longest secondary key and two more bytes, while the note above keeps the old 13,
  // from which the primary key's length is worked out.
  EXPECT_EQ(b->header.firstKeyRecordSize, 13 + 10 + 2);
  EXPECT_EQ(b->headerDirty, 1);
  EXPECT_STREQ(b->definitionText, "%,X10$,$*8,R3&");
  EXPECT_EQ(b->definitionLength, 14);
  EXPECT_EQ(b->fieldCount, 6);
  EXPECT_EQ(b->keyCount, 2);
  // An empty string still takes its length word, fixed or not: 2 for the Integer, 2 + 2 for the
  // two strings and 3 * 4 for the Longs.
  EXPECT_EQ(b->blankRecordSize, 18);
  // Here the variable string counts 4 bytes and the fixed one its full 8.
  EXPECT_EQ(b->structureSize, 2 + 4 + 8 + 12);
  EXPECT_EQ(b->hasVariableStrings, 1);
  ASSERT_NE(b->keyTable.get(), nullptr);
  const kor::KeyDescriptor &primary = b->keyTable[0];
  EXPECT_EQ(primary.fieldNumber, 0);
  // The old first-key record size less 3.
  EXPECT_EQ(primary.maxKeyLength, 10);
  EXPECT_EQ(primary.keyKind, ' ');
  const kor::KeyDescriptor &key = b->keyTable[1];
  EXPECT_EQ(key.fieldNumber, 2);
  EXPECT_EQ(key.maxKeyLength, 10);
  EXPECT_EQ(key.keyKind, ' ');
  for (const kor::KeyDescriptor *d : {&primary, &key}) {
    // A secondary key's prefix is 0x60 plus its field number, so field 2 gives 0x62. The primary
    // key has 0xFE, which field 158 would also reach; hence the limit of 157 for keyed fields
    // tested below.
    uint8_t prefix = d == &primary ? 0xFE : 0x62;
    EXPECT_EQ(d->position[0], prefix);
    EXPECT_EQ(d->oldEntry[0], prefix);
    EXPECT_EQ(d->newEntry[0], prefix);
    EXPECT_EQ(d->position[1], 0);
    EXPECT_EQ(d->newEntry[1], 0);
  }
  // keyMap leads from a field number to the index in keyTable, with -1 for a field that is not
  // keyed. Slot 0 is the primary key's.
  EXPECT_EQ(b->keyMap[0], 0);
  EXPECT_EQ(b->keyMap[2], 1);
  for (int k = 1; k < 256; ++k) {
    if (k != 2) {
      EXPECT_EQ(b->keyMap[k], -1) << k;
    }
  }
}

// Texts given at creation: accepted ones with the key count and fields
// they describe, refused ones with BAD_FORMAT.
TEST(KeyDefinitions, TextsAcceptedAndRefusedAtCreation) {
  struct Case {
    std::string text;
    int16_t code;
    int keys;     // secondary keys when accepted
    // Repeat counts multiply and a count of 0 stands for one: R2A3% gives 2 * 3 = 6 fields, R0A0%
    // gives 1. An X before a repeated string makes each repetition a key of its own, so X10R2$ has
    // two.
    int fields;
  } cases[] = {
      {"X$*8", KOR_OK, 1, 1},
      {"X5$*8", KOR_BAD_FORMAT, 0, 0},
      {"X$", KOR_BAD_FORMAT, 0, 0},
      {"X$*", KOR_BAD_FORMAT, 0, 0},
      {"X0$", KOR_BAD_FORMAT, 0, 0},
      {"X10R2$", KOR_OK, 2, 2},
      {"R2A3%", KOR_OK, 0, 6},
      {"A3%", KOR_OK, 0, 3},
      {"R3 $", KOR_BAD_FORMAT, 0, 0},
      {"A2,%", KOR_BAD_FORMAT, 0, 0},
      {"%A5", KOR_OK, 0, 1},
      {"X%", KOR_BAD_FORMAT, 0, 0},
      {"x10$", KOR_OK, 1, 1},
      {" , ,", KOR_BAD_FORMAT, 0, 0},
      {"R5A2", KOR_BAD_FORMAT, 0, 0},
      {"", KOR_BAD_FORMAT, 0, 0},
      {"%;", KOR_BAD_FORMAT, 0, 0},
      {"%Q", KOR_BAD_FORMAT, 0, 0},
      {"%\t&", KOR_BAD_FORMAT, 0, 0},
      {"%1", KOR_BAD_FORMAT, 0, 0},
      {"$*0", KOR_OK, 0, 1},
      {"%&!#@$$*3", KOR_OK, 0, 7},
      {"R0A0%", KOR_OK, 0, 1},
      {"X4$X$*9", KOR_OK, 2, 2},
      {std::string(250, '%'), KOR_OK, 0, 250},
      {std::string(251, '%'), KOR_BAD_FORMAT, 0, 0},
      {"R16384%", KOR_OK, 0, 16384},
      {"R16385%", KOR_BAD_FORMAT, 0, 0},
      {"R9000#", KOR_BAD_FORMAT, 0, 0},  // the fields fit, the record does not
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    // Each text needs a block of its own, because a second store into the same block is refused
    // whatever its text.
    Block b = NewBlock(13);
    ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(b.get(), c.text.c_str())), c.code);
    if (c.code != KOR_OK) {
      EXPECT_EQ(Note(b.get()), "<none>");
      EXPECT_EQ(b->header.firstKeyRecordSize, 13) << "unchanged when refused";
      // A refused text leaves no counts to compare.
      continue;
    }
    // keyCount includes the primary key, which every accepted text has.
    EXPECT_EQ(b->keyCount, c.keys + 1);
    EXPECT_EQ(b->fieldCount, c.fields);
  }
}

TEST(KeyDefinitions, KeyOfFixedStringAndConsecutiveKeys) {
  Block fixed = NewBlock(13);
  ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(fixed.get(), "%X$*8")), KOR_OK);
  EXPECT_EQ(fixed->keyTable[1].fieldNumber, 2);
  // For a fixed string the key length is the number after the asterisk; X takes none of its own,
  // and X5$*8 is refused above.
  EXPECT_EQ(fixed->keyTable[1].maxKeyLength, 8);
  EXPECT_EQ(fixed->keyTable[1].keyKind, '*');
  EXPECT_EQ(fixed->keyTable[1].newEntry[0], 0x62);
  EXPECT_EQ(fixed->hasVariableStrings, 0);
  EXPECT_EQ(fixed->header.firstKeyRecordSize, 13 + 8 + 2);

  Block pair = NewBlock(13);
  ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(pair.get(), "&X10R2$#")), KOR_OK);
  ASSERT_EQ(pair->keyCount, 3);
  // Both repetitions get a descriptor with the same length but their own field number: & is field
  // 1, the strings are fields 2 and 3.
  for (int d = 1; d <= 2; ++d) {
    EXPECT_EQ(pair->keyTable[d].fieldNumber, d + 1);
    EXPECT_EQ(pair->keyTable[d].maxKeyLength, 10);
    EXPECT_EQ(pair->keyMap[d + 1], d);
  }
  EXPECT_EQ(pair->blankRecordSize, 4 + 2 + 2 + 8);
}

TEST(KeyDefinitions, LowerCaseTextIsKeptInTheNoteAndUpperCasedForUse) {
  Block b = NewBlock(13);
  ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(b.get(), "x10$,r2a3%")), KOR_OK);
  EXPECT_EQ(Note(b.get()), "13,x10$,r2a3%");
  EXPECT_STREQ(b->definitionText, "X10$,R2A3%");
  // One string and 2 * 3 Integers.
  EXPECT_EQ(b->fieldCount, 7);
}

TEST(KeyDefinitions, KeyCountAndKeyedFieldLimits) {
  // Two separate limits: at most 80 secondary keys, and no keyed field beyond number 157. A repeat
  // counts by its last field: R150%X1R7$ has keys in fields 151 to 157, and with R8 the last would
  // be 158.
  struct Case {
    std::string text;
    int16_t code;
  } cases[] = {
      {"X1R80$", KOR_OK},
      {"X1R81$", KOR_BAD_FORMAT},
      {Repeat("X1$", 80), KOR_OK},
      {"R156%X1$", KOR_OK},           // keyed field 157
      {"R157%X1$", KOR_BAD_FORMAT},   // keyed field 158
      {"R150%X1R7$", KOR_OK},         // last key at 157
      {"R150%X1R8$", KOR_BAD_FORMAT},
      {"R157%X$*1", KOR_BAD_FORMAT},
      {"R500%X1$", KOR_BAD_FORMAT},
      {"X1$R2000%", KOR_OK},          // unkeyed fields may go on
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Block b = NewBlock(13);
    EXPECT_EQ(kor::Code(kor::StoreKeyDefinitions(b.get(), c.text.c_str())), c.code);
  }
  Block at157 = NewBlock(13);
  ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(at157.get(), "R156%X1$")), KOR_OK);
  EXPECT_EQ(at157->keyTable[1].fieldNumber, 157);
  // 0x60 + 157, the highest prefix below the primary key's 0xFE.
  EXPECT_EQ(at157->keyTable[1].newEntry[0], 0xFD);
  EXPECT_EQ(at157->keyMap[157], 1);
}

TEST(KeyDefinitions, FirstKeyRecordGrowsWithTheLongestKey) {
  // The raised size is old + longest key + 2 and may not pass 258. With X3, X5 and X200 it is 13 +
  // 200 + 2 = 215; X243 just fits at 258 and X244 would need 259. A text without keys still adds
  // the 2, so 255 becomes 257.
  struct Case {
    uint16_t old;
    std::string text;
    int16_t code;
    uint16_t raised;
  } cases[] = {
      {255, "%", KOR_OK, 257},
      {255, "X1$", KOR_OK, 258},
      {255, "X$*1", KOR_OK, 258},
      {255, "X2$", KOR_BAD_FORMAT, 255},
      {13, "X3$X$*5X200$", KOR_OK, 215},
      {13, "X243$", KOR_OK, 258},
      {13, "X244$", KOR_BAD_FORMAT, 13},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.old) + " " + c.text);
    Block b = NewBlock(c.old);
    ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(b.get(), c.text.c_str())), c.code);
    EXPECT_EQ(b->header.firstKeyRecordSize, c.raised);
    if (c.code == KOR_OK) {
      EXPECT_EQ(Note(b.get()), std::to_string(c.old) + "," + c.text);
      // Worked out from the size before it was raised: 255 gives 252, with or without secondary
      // keys.
      EXPECT_EQ(b->keyTable[0].maxKeyLength, c.old - 3);
    }
  }
}

TEST(KeyDefinitions, StoreRefusesASecondStoreAndADatasetWithRecords) {
  Block b = NewBlock(13);
  ASSERT_EQ(kor::Code(kor::StoreKeyDefinitions(b.get(), "%")), KOR_OK);
  EXPECT_EQ(kor::Code(kor::StoreKeyDefinitions(b.get(), "&")), KOR_ALREADY_EXISTS);
  EXPECT_EQ(Note(b.get()), "13,%");

  Block filled = NewBlock(13);
  // One record is enough to refuse the store, even though no definitions are there yet.
  filled->header.recordCount = 1;
  EXPECT_EQ(kor::Code(kor::StoreKeyDefinitions(filled.get(), "%")), KOR_ALREADY_EXISTS);
  Block missing = NewBlock(13);
  EXPECT_EQ(kor::Code(kor::StoreKeyDefinitions(missing.get(), nullptr)), KOR_BAD_FORMAT);
}

// Notes as they may be found in a dataset: parsed, or refused as damaged.
TEST(KeyDefinitions, ParseOfStoredNotes) {
  // Unlike a creation text, a note starts with the first-key record size. A bad number there (2,
  // 258, none at all) is reported as a damaged file, a fault in the text behind it as a bad
  // format. The text is judged more mildly than at creation in one point: X% passes here and is
  // refused there.
  struct Case {
    const char *note;
    int16_t code;
    int keys;
    int fields;
  } cases[] = {
      {"13,X%", KOR_OK, 0, 1},    // a stored X before a number is dropped
      {"13,x10$", KOR_OK, 1, 1},
      {"258,%", KOR_BAD_FILE, 0, 0},
      {"255,%", KOR_OK, 0, 1},
      {"3,%", KOR_OK, 0, 1},
      {"2,%", KOR_BAD_FILE, 0, 0},
      {"0,%", KOR_BAD_FILE, 0, 0},
      {",%", KOR_BAD_FILE, 0, 0},
      {"99999999999999,%", KOR_BAD_FILE, 0, 0},
      {"13,", KOR_BAD_FORMAT, 0, 0},
      {"13", KOR_BAD_FORMAT, 0, 0},
      {"13,X0$", KOR_BAD_FORMAT, 0, 0},
      {"13,R200%X5$", KOR_BAD_FORMAT, 0, 0},  // a key number beyond the prefixes
      {"13,X5R100$", KOR_BAD_FORMAT, 0, 0},   // more keys than creation allows
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.note);
    Block b = NewBlock(13);
    ASSERT_EQ(kor::Code(kor::ParseKeyDefinitions(b.get(), c.note)), c.code);
    if (c.code != KOR_OK) {
      // A refused note must not leave a half-filled table in the block.
      EXPECT_TRUE(b->keyTable.empty());
      continue;
    }
    EXPECT_EQ(b->keyCount, c.keys + 1);
    EXPECT_EQ(b->fieldCount, c.fields);
  }
}

TEST(KeyDefinitions, FailedParseKeepsTheEarlierTable) {
  Block b = NewBlock(13);
  ASSERT_EQ(kor::Code(kor::ParseKeyDefinitions(b.get(), "13,X5$")), KOR_OK);
  kor::KeyDescriptor *table = b->keyTable.get();
  ASSERT_EQ(kor::Code(kor::ParseKeyDefinitions(b.get(), "13,X5$;")), KOR_BAD_FORMAT);
  // The text is refused at its last character, after a valid key. The same address shows that
  // nothing was put in the block before the whole text had passed.
  EXPECT_EQ(b->keyTable.get(), table);
  EXPECT_EQ(b->keyCount, 2);
  // A second successful parse replaces the table (the old one is freed).
  ASSERT_EQ(kor::Code(kor::ParseKeyDefinitions(b.get(), "13,%X5$X6$")), KOR_OK);
  EXPECT_EQ(b->keyCount, 3);
}

// The parser alone gives the layout and a table of its own, with no block:
// a text it refuses leaves the layout's table as it was.
TEST(KeyDefinitions, ParsedIntoALayoutWithoutABlock) {
  // Starts with every member zero and an empty table, as the first parse expects nothing from
  // before.
  kor::KeyLayout layout{};
  ASSERT_EQ(kor::Code(kor::ParseKeyLayout("13,x5$,%,x$*4", &layout)), KOR_OK);
  ASSERT_NE(layout.keyTable.get(), nullptr);
  EXPECT_EQ(layout.keyCount, 3);
  EXPECT_EQ(layout.fieldCount, 3);
  EXPECT_STREQ(layout.definitionText, "X5$,%,X$*4");
  // Fields 1 and 3 are keyed and lead to table entries 1 and 2; field 2 is a plain Integer.
  EXPECT_EQ(layout.keyMap[0], 0);
  EXPECT_EQ(layout.keyMap[1], 1);
  EXPECT_EQ(layout.keyMap[2], -1);
  EXPECT_EQ(layout.keyMap[3], 2);
  EXPECT_EQ(layout.hasVariableStrings, 1);
  EXPECT_EQ(layout.keyTable[0].maxKeyLength, 10);
  EXPECT_EQ(layout.keyTable[2].keyKind, '*');

  const kor::KeyDescriptor *earlier = layout.keyTable.get();
  EXPECT_EQ(kor::Code(kor::ParseKeyLayout("13,X5$;", &layout)), KOR_BAD_FORMAT);
  // Compares addresses, so an equal table built anew would fail as well.
  EXPECT_EQ(layout.keyTable.get(), earlier);
}

TEST(KeyDefinitions, Measure) {
  // A text is measured without a size in front. The blank record may hold 8187 * 8 = 65496 bytes,
  // but not the 65504 of one field more. R65535# twice makes 131070 fields, which would wrap to
  // 65534 if summed in 16 bits, so the totals have to be checked before they are narrowed.
  struct Case {
    std::string text;
    int16_t code;
    uint16_t blank, fields, keys;
  } cases[] = {
      {"%,X10$,$*8,R3&", KOR_OK, 18, 6, 1},
      {"X%", KOR_OK, 2, 1, 0},
      {"X$", KOR_OK, 2, 1, 1},  // X numbers are not checked here
      {"R8187#", KOR_OK, 65496, 8187, 0},
      {"R8188#", KOR_BAD_FORMAT, 0, 0, 0},
      {"R65535#R65535#", KOR_BAD_FORMAT, 0, 0, 0},
      {"R3A3", KOR_BAD_FORMAT, 0, 0, 0},
      {",", KOR_BAD_FORMAT, 0, 0, 0},
      {"R2,%", KOR_BAD_FORMAT, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // 7 is a marker that shows whether a refused text wrote to the outputs.
    uint16_t blank = 7, fields = 7, keys = 7;
    ASSERT_EQ(kor::Code(kor::MeasureKeyDefinitions(c.text.data(), static_cast<uint32_t>(c.text.size()), &blank,
                                         &fields, &keys)),
              c.code);
    if (c.code == KOR_OK) {
      EXPECT_EQ(blank, c.blank);
      EXPECT_EQ(fields, c.fields);
      EXPECT_EQ(keys, c.keys);
    } else {
      EXPECT_EQ(blank, 7) << "outputs only written on success";
    }
  }
  // Exactly the given length is read, even from a longer buffer.
  uint16_t blank = 0, fields = 0, keys = 0;
  ASSERT_EQ(kor::Code(kor::MeasureKeyDefinitions("%%;;", 2, &blank, &fields, &keys)), KOR_OK);
  // The semicolons behind the second character would have made the text a bad format.
  EXPECT_EQ(fields, 2);
}

}  // namespace

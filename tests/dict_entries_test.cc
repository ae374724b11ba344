// The dictionary: named texts kept in the index beside the records, found
// by name and walked in name order with the dataset's cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_fixture.h"

namespace {

using rectest::Dataset;
using rectest::Packed;
using rectest::Str;
using rectest::UNTOUCHED;
using rectest::Walk;

// What one dictionary read returned, with the name and text variables as the call left them.
struct Read {
  int16_t code;
  std::string name;
  std::string text;
};

// The dataset has a single dictionary cursor, which Step moves and Find places, so the order of
// calls within a test matters.
class DictTest : public ::testing::Test {
 protected:
  void SetUp() override { ds.Make(rectest::THREE_STRINGS); }
  // The name starts as UNTOUCHED so that a test can see whether the call replaced it. The text
  // starts empty, yet the tests expect UNTOUCHED in it after a miss, so that marker has to come
  // from ds.ReadDict.
  Read Step(int options) {
    Read r{0, UNTOUCHED, ""};
    r.code = ds.ReadDict(&r.name, &r.text, options);
    return r;
  }
  // Without a direction in the options the read looks up the given name instead of moving on from
  // the cursor.
  Read Find(const std::string &name, int options = 0) {
    Read r{0, name, ""};
    r.code = ds.ReadDict(&r.name, &r.text, options);
    return r;
  }
  // Names met from the walk's start to its end (or the reverse).
  std::vector<std::string> Names(int direction = DICT_NEXT) {
    std::vector<std::string> names;
    // Only a forward walk is positioned here. A backward walk starts wherever the cursor was left,
    // so the caller must first bring it past the last entry.
    if (direction == DICT_NEXT) {
      EXPECT_EQ(KOR_OK, ds.SetDictBof());
    }
    for (;;) {
      Read r = Step(direction);
      // Any code but KOR_OK ends the loop, so an unexpected error fails the test instead of
      // repeating without end.
      if (r.code != KOR_OK) {
        EXPECT_EQ(KOR_NOT_FOUND, r.code);
        EXPECT_EQ(UNTOUCHED, r.name);
        break;
      }
      names.push_back(r.name);
    }
    return names;
  }
  Dataset ds;
};

TEST_F(DictTest, EntriesAreWalkedInNameOrderApartFromTheRecords) {
  // Records on every side of the dictionary in the index: secondary
  // entries before it, primary entries after it.
  ASSERT_EQ(KOR_OK, ds.PutThree("rec1", "zz", "zz"));
  ASSERT_EQ(KOR_OK, ds.PutThree("Alpha", "aa", "aa"));
  for (const char *name : {"Beta", "alpha", "Gamma"}) {
    // The entries are written out of order, and the walk below must give alpha, Beta, Gamma.
    // Sorted by byte value, the capitals would have come first.
    ASSERT_EQ(KOR_OK, ds.WriteDict(name, std::string("text of ") + name));
  }
  ASSERT_EQ(KOR_OK, ds.SetDictBof());
  for (const char *name : {"alpha", "Beta", "Gamma"}) {
    Read r = Step(DICT_NEXT);
    ASSERT_EQ(KOR_OK, r.code);
    EXPECT_EQ(name, r.name);
    EXPECT_EQ(std::string("text of ") + name, r.text);
  }
  // Past the last entry the walk meets the records and keeps saying so.
  for (int i = 0; i < 4; ++i) {
    Read r = Step(DICT_NEXT);
    EXPECT_EQ(KOR_NOT_FOUND, r.code);
    EXPECT_EQ(UNTOUCHED, r.name);
    EXPECT_EQ(UNTOUCHED, r.text);
  }
  // The records' walks never see a dictionary entry.
  EXPECT_EQ(Walk({{"Alpha", "Alpha"}, {"rec1", "rec1"}}), ds.WalkForward(0));
  EXPECT_EQ(Walk({{"aa", "Alpha"}, {"zz", "rec1"}}), ds.WalkForward(2));
  // Entries count among the index's records, not among the caller's.
  EXPECT_EQ(2u, ds.header().userRecordCount);
  // Three of the nine are the dictionary entries; the other six belong to the two records put
  // above.
  EXPECT_EQ(9u, ds.header().recordCount);
}

TEST_F(DictTest, NamesMatchWithoutLetterCaseButAreStoredAsGiven) {
  ASSERT_EQ(KOR_OK, ds.WriteDict("alpha", "one"));
  ASSERT_EQ(KOR_OK, ds.WriteDict(" alpha", "spaced"));  // a different name
  ASSERT_EQ(KOR_OK, ds.WriteDict("Beta", "two"));
  Read r = Find("ALPHA");
  ASSERT_EQ(KOR_OK, r.code);
  EXPECT_EQ("ALPHA", r.name);  // the name of a find is not replaced
  EXPECT_EQ("one", r.text);
  // The find left the cursor on the entry: the walk goes on after it.
  EXPECT_EQ("Beta", Step(DICT_NEXT).name);

  uint32_t records = ds.header().recordCount;
  // Writing under a name that differs only in case replaces the entry: the count stays the same,
  // while the walk below shows both the new spelling and the new text.
  ASSERT_EQ(KOR_OK, ds.WriteDict("ALPHA", "replaced"));
  EXPECT_EQ(records, ds.header().recordCount);
  EXPECT_EQ((std::vector<std::string>{" alpha", "ALPHA", "Beta"}), Names());
  EXPECT_EQ("replaced", Find("alpha").text);
  EXPECT_EQ("spaced", Find(" alpha").text);
  // Only the whole name matches: neither a leading part, nor an empty name, nor one with a
  // trailing space finds "alpha".
  EXPECT_EQ(KOR_NOT_FOUND, Find("alph").code);
  EXPECT_EQ(KOR_NOT_FOUND, Find("").code);
  EXPECT_EQ(KOR_NOT_FOUND, Find("alpha ").code);
}

TEST_F(DictTest, EmptyTextsAndNamesOnly) {
  ASSERT_EQ(KOR_OK, ds.WriteDict("empty", ""));
  ASSERT_EQ(KOR_OK, ds.WriteDict("full", "contents"));
  Read r = Find("empty");
  ASSERT_EQ(KOR_OK, r.code);
  EXPECT_EQ("", r.text);  // replaced by an empty String
  // The entry does have a text, but with DICT_NAMES_ONLY the caller's variable is set to empty
  // rather than left alone.
  r = Find("full", DICT_NAMES_ONLY);
  ASSERT_EQ(KOR_OK, r.code);
  EXPECT_EQ("", r.text);
  ASSERT_EQ(KOR_OK, ds.SetDictBof());
  for (const char *name : {"empty", "full"}) {
    r = Step(DICT_NEXT | DICT_NAMES_ONLY);
    ASSERT_EQ(KOR_OK, r.code);
    EXPECT_EQ(name, r.name);
    EXPECT_EQ("", r.text);
  }
}

TEST_F(DictTest, PreviousWalksBackFromTheEnd) {
  ASSERT_EQ(KOR_OK, ds.PutThree("rec", "v", "w"));
  for (const char *name : {"b", "a", "c"}) ASSERT_EQ(KOR_OK, ds.WriteDict(name, name));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Names());
  // The walk stopped on the first record, just after the last entry.
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), Names(DICT_PREVIOUS));
  // Before the first entry lie the secondary entries: still not found.
  EXPECT_EQ(KOR_NOT_FOUND, Step(DICT_PREVIOUS).code);
  ASSERT_EQ(KOR_OK, ds.SetDictBof());
  // SetDictBof puts the cursor ahead of the first entry, so a step back from there finds nothing.
  EXPECT_EQ(KOR_NOT_FOUND, Step(DICT_PREVIOUS).code);
  // DICT_NEXT wins when both are given.
  ASSERT_EQ(KOR_OK, ds.SetDictBof());
  EXPECT_EQ("a", Step(DICT_NEXT | DICT_PREVIOUS).name);
}

TEST_F(DictTest, LongTextsAreReadWholeInBothDirections) {
  // 65500 bytes is the longest text accepted; 65501 is refused further down.
  std::string longest(65500, 't');
  // Every eleventh byte gets a letter that depends on its position: 'a' at 0, 'l' at 11, 'w' at
  // 22, 'k' at 33. The pattern repeats only after 11 * 23 = 253 bytes, so pieces lost or joined in
  // the wrong order would show.
  for (size_t i = 0; i < longest.size(); i += 11) longest[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(KOR_OK, ds.WriteDict("a", "first"));
  ASSERT_EQ(KOR_OK, ds.WriteDict("long", longest));
  ASSERT_EQ(KOR_OK, ds.WriteDict("z", "last"));
  EXPECT_GT(ds.header().groupCount, 60);
  EXPECT_EQ(longest, Find("LONG").text);
  // The find must leave the cursor at the end of the long entry; otherwise this step would land on
  // another of its pieces instead of on "z".
  EXPECT_EQ("z", Step(DICT_NEXT).name);
  Read r = Step(DICT_PREVIOUS);  // reached on its last piece: read backward
  EXPECT_EQ("long", r.name);
  EXPECT_EQ(longest, r.text);
  // Reading backward must likewise end on the first piece, so that the next step back reaches "a".
  EXPECT_EQ("a", Step(DICT_PREVIOUS).name);
  r = Step(DICT_NEXT);
  EXPECT_EQ("long", r.name);
  EXPECT_EQ(longest, r.text);

  uint32_t changes = ds.header().changeCount, structure = ds.header().structureCount;
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.WriteDict("over", std::string(65501, 'o')));
  // This name already exists, so the refusal has to come before the old text is touched; the last
  // check of the test reads it whole.
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.WriteDict("long", std::string(70000, 'o')));
  EXPECT_EQ(changes, ds.header().changeCount);
  EXPECT_EQ(structure, ds.header().structureCount);
  EXPECT_EQ(KOR_NOT_FOUND, Find("over").code);
  EXPECT_EQ(longest, Find("long").text);
}

TEST_F(DictTest, WritingRaisesBothCountersAndDeletingTheChangeCounter) {
  // The reference follows the live header, while the two counters below are copies taken before
  // the write.
  const kor::MapHeader &h = ds.header();
  uint32_t changes = h.changeCount, structure = h.structureCount;
  ASSERT_EQ(KOR_OK, ds.WriteDict("n", "t"));
  EXPECT_EQ(changes + 1, h.changeCount);
  EXPECT_EQ(structure + 1, h.structureCount);
  ASSERT_EQ(KOR_OK, ds.DeleteDict("N"));
  EXPECT_EQ(changes + 2, h.changeCount);
  // The dataset holds no records, so deleting its only entry, found here in the other letter case,
  // brings the index back to zero.
  EXPECT_EQ(0u, h.recordCount);
  EXPECT_EQ(KOR_NOT_FOUND, Find("n").code);
}

TEST_F(DictTest, DeleteCases) {
  for (const char *name : {"a", "b", "c"}) ASSERT_EQ(KOR_OK, ds.WriteDict(name, name));
  uint32_t changes = ds.header().changeCount;
  // Deleting an empty or null name succeeds and does nothing, as the unchanged counter shows. An
  // absent name gives KOR_NOT_FOUND, and one too long for a key gives KOR_INVALID_KEY.
  EXPECT_EQ(KOR_OK, ds.DeleteDict(""));
  EXPECT_EQ(KOR_OK, KorDeleteDict(&ds.handle, nullptr));
  // The length is passed explicitly because a string built from the literal alone would already
  // end at the zero byte.
  EXPECT_EQ(KOR_OK, ds.DeleteDict(std::string("\0b", 2)));  // empty once cut at the zero
  EXPECT_EQ(changes, ds.header().changeCount);
  EXPECT_EQ(KOR_NOT_FOUND, ds.DeleteDict("absent"));
  EXPECT_EQ(KOR_INVALID_KEY, ds.DeleteDict(std::string(255, 'n')));
  ASSERT_EQ(KOR_OK, ds.DeleteDict("B"));
  // The cursor waits where the entry was.
  Read r = Step(DICT_NEXT);
  EXPECT_EQ("c", r.name);
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), Names());
  EXPECT_EQ(KOR_NOT_FOUND, ds.DeleteDict("b"));
  EXPECT_EQ(2u, ds.header().recordCount);
}

TEST_F(DictTest, NamesOutsideTheLimitsAreRefused) {
  // Key length 20 and one secondary key of 12: first-key records of 37 bytes.
  ASSERT_EQ(37, ds.header().firstKeyRecordSize);
  // Two limits apply. A name longer than the 37-byte first-key record is a bad parameter for both
  // calls. One of exactly 37 passes that check but is no valid key to write, while a find merely
  // misses it. 36 bytes is the longest name that can be stored.
  struct Case {
    std::string name;
    int16_t write;
    int16_t find;
  } cases[] = {
      {"", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {std::string("\0x", 2), KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {std::string(38, 'n'), KOR_BAD_PARAMETER_VALUE, KOR_BAD_PARAMETER_VALUE},
      {std::string(1000, 'n'), KOR_BAD_PARAMETER_VALUE, KOR_BAD_PARAMETER_VALUE},
      {std::string(37, 'n'), KOR_INVALID_KEY, KOR_NOT_FOUND},
      {std::string(36, 'n'), KOR_OK, KOR_OK},
  };
  // The write comes first, so the find in the last case has an entry to meet.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(c.write, ds.WriteDict(c.name, "text"));
    EXPECT_EQ(c.find, Find(c.name).code);
  }
  // Of the six writes only the 36-byte name was stored; the refused ones left nothing in the
  // index.
  EXPECT_EQ(1u, ds.header().recordCount);
  // A name is cut at its first zero byte.
  ASSERT_EQ(KOR_OK, ds.WriteDict(std::string("ab\0cd", 5), "cut"));
  EXPECT_EQ("cut", Find("ab").text);
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, KorWriteDict(&ds.handle, nullptr, nullptr));
  Str text;
  int16_t find = 0;
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, KorReadDict(&ds.handle, nullptr, &text, &find));
}

TEST(DictLimitsTest, EntryKeysLongerThanTheIndexAllowsAreRefused) {
  Dataset ds;
  ds.Make("$", 255);  // first-key records of 257 bytes
  ASSERT_EQ(257, ds.header().firstKeyRecordSize);
  // With 257-byte first-key records the key limit is met first: 254 bytes fit, 255 to 257 give
  // KOR_INVALID_KEY, and 258 is longer than the record and so a bad parameter.
  EXPECT_EQ(KOR_OK, ds.WriteDict(std::string(254, 'n'), "fits"));
  EXPECT_EQ(KOR_INVALID_KEY, ds.WriteDict(std::string(255, 'n'), "too long"));
  EXPECT_EQ(KOR_INVALID_KEY, ds.WriteDict(std::string(257, 'n'), "too long"));
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.WriteDict(std::string(258, 'n'), "too long"));
  std::string name(255, 'n'), text;
  // Here a find is refused as well, unlike the 37-byte name in the test above, which was only not
  // found.
  EXPECT_EQ(KOR_INVALID_KEY, ds.ReadDict(&name, &text));
  EXPECT_EQ(KOR_INVALID_KEY, ds.DeleteDict(std::string(255, 'n')));
  name = std::string(254, 'N');
  ASSERT_EQ(KOR_OK, ds.ReadDict(&name, &text));
  EXPECT_EQ("fits", text);
}

TEST(DictAccessTest, AReadOnlyDatasetRefusesWritesAndDeletes) {
  Dataset ds;
  ASSERT_EQ(KOR_OK, ds.Create(rectest::THREE_STRINGS));
  // The entry has to be written under an updating mode before the dataset is reopened for reading,
  // since the read-only open refuses writes.
  ASSERT_EQ(KOR_OK, ds.Open(MODE_EXCLUSIVE));
  ASSERT_EQ(KOR_OK, ds.WriteDict("kept", "text"));
  ASSERT_EQ(KOR_OK, ds.Close());
  ASSERT_EQ(KOR_OK, ds.Open(MODE_READ));
  uint32_t changes = ds.header().changeCount;
  EXPECT_EQ(KOR_ACCESS_DENIED, ds.WriteDict("new", "text"));
  EXPECT_EQ(KOR_ACCESS_DENIED, ds.DeleteDict("kept"));
  // An empty name has nothing to delete, so it succeeds even where a real delete is denied.
  EXPECT_EQ(KOR_OK, ds.DeleteDict(""));
  EXPECT_EQ(changes, ds.header().changeCount);
  std::string name = "KEPT", text;
  EXPECT_EQ(KOR_OK, ds.ReadDict(&name, &text));
  EXPECT_EQ("text", text);
  // A zero handle names no dataset, and all four dictionary calls must report that.
  KorHandle none = 0;
  Str n("x"), t;
  int16_t find = 0;
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorWriteDict(&none, &n, &t));
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorReadDict(&none, &n, &t, &find));
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorDeleteDict(&none, &n));
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorSetDictBof(&none));
}

// A record of 155 Integers followed by keyed strings: the keys' field
// numbers sit right beside the dictionary's prefix.
std::string WideRecord(const std::vector<std::string> &keyed) {
  // 155 Integers of two bytes make 310 zero bytes, so the first keyed string is field 156 and the
  // second field 157.
  return std::string(155 * 2, '\0') + Packed(keyed);
}

TEST(DictPrefixTest, AKeyOnField157LeavesTheDatasetWithoutADictionary) {
  Dataset ds;
  ds.Make("R155%,X5$,X5$");  // keys on fields 156 and 157
  ASSERT_EQ(KOR_OK, ds.PutPacked("r1", WideRecord({"k156", "k157"})));
  ASSERT_EQ(KOR_OK, ds.PutPacked("r2", WideRecord({"j156", "j157"})));
  // With a key on field 157, writes and deletes are refused, so no dictionary entry can mix with
  // that key's entries.
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.WriteDict("name", "text"));
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.DeleteDict("name"));
  ASSERT_EQ(KOR_OK, ds.SetDictBof());
  std::string name, text;
  for (int options : {int{DICT_NEXT}, int{DICT_PREVIOUS}, 0}) {
    // "k157" is a real value of the key on field 157, so a read that took the key's entries for
    // dictionary entries would find it. It must miss instead and leave the name as it was.
    name = "k157";
    EXPECT_EQ(KOR_NOT_FOUND, ds.ReadDict(&name, &text, options));
    EXPECT_EQ("k157", name);
  }
  // The key's own walk is untouched.
  EXPECT_EQ(Walk({{"j157", "r2"}, {"k157", "r1"}}), ds.WalkForward(157));
  EXPECT_EQ(Walk({{"j156", "r2"}, {"k156", "r1"}}), ds.WalkForward(156));
  // Two records with one primary and two secondary entries each make 6; the refused write added
  // none.
  EXPECT_EQ(6u, ds.header().recordCount);
}

TEST(DictPrefixTest, TheNeighbouringKeysWalkStopsAtTheDictionary) {
  Dataset ds;
  ds.Make("R155%,X5$");  // key 156: its entries come right before the dictionary
  ASSERT_EQ(KOR_OK, ds.PutPacked("r1", WideRecord({"v1"})));
  ASSERT_EQ(KOR_OK, ds.PutPacked("r2", WideRecord({"v2"})));
  ASSERT_EQ(KOR_OK, ds.WriteDict("d1", "x"));
  ASSERT_EQ(KOR_OK, ds.WriteDict("d2", "y"));
  // The walk must end after "v2" although the next entry in the index is the dictionary's "d1".
  EXPECT_EQ(Walk({{"v1", "r1"}, {"v2", "r2"}}), ds.WalkForward(156));
  Walk backward = ds.WalkBackward(156);
  EXPECT_EQ(Walk({{"v2", "r2"}, {"v1", "r1"}}), backward);
  std::string name = "d1", text;
  // The find puts the cursor on the first dictionary entry, so the step back below crosses into
  // the entries of key 156.
  ASSERT_EQ(KOR_OK, ds.ReadDict(&name, &text));
  name.clear();
  EXPECT_EQ(KOR_NOT_FOUND, ds.ReadDict(&name, &text, DICT_PREVIOUS));  // a key-156 entry
  EXPECT_EQ(Walk({{"r1", "r1"}, {"r2", "r2"}}), ds.WalkForward(0));
  // The dictionary also borders the primary entries: going back from "r1" meets "d2", and the walk
  // must stop there.
  EXPECT_EQ(Walk({{"r2", "r2"}, {"r1", "r1"}}), ds.WalkBackward(0));
}

TEST(DictSharedTest, AnEntryWrittenByAnotherProcessIsRead) {
  Dataset ds;
  // The shared mode lets the helper program write to the dataset while this process keeps it open.
  ds.Make(rectest::THREE_STRINGS, 20, 1024, MODE_SHARED_UPDATE);
  ASSERT_EQ(KOR_OK, ds.WriteDict("mine", "1"));
  std::string out;
  ASSERT_EQ(0, kortest::RunProgram({kortest::HelperPath("rec_peer"), ds.name, "dict", "theirs",
                                    "2"},
                                   &out));
  EXPECT_EQ("0\n", out);
  std::string name = "THEIRS", text;
  // The dataset was not reopened, so this read must notice the other process's change through the
  // handle it already has.
  ASSERT_EQ(KOR_OK, ds.ReadDict(&name, &text));
  EXPECT_EQ("2", text);
  ASSERT_EQ(KOR_OK, ds.SetDictBof());
  std::vector<std::string> names;
  for (;;) {
    std::string n, t;
    // Any other code ends the walk, an error included; the comparison below would then show the
    // missing names.
    if (ds.ReadDict(&n, &t, DICT_NEXT) != KOR_OK) break;
    names.push_back(n);
  }
  EXPECT_EQ((std::vector<std::string>{"mine", "theirs"}), names);
}

}  // namespace

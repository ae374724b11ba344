// Storing records with KorPut and reading them back with KorGet: options,
// key rules, secondary entries, the walks of each key and the return forms.
#include <gtest/gtest.h>

#include <string>

#include "index/insert.h"
#include "records_fixture.h"

namespace {

using rectest::Dataset;
using rectest::Got;
using rectest::Packed;
using rectest::Str;
using rectest::Three;
using rectest::UNTOUCHED;
using rectest::Walk;

// Googletest builds a new fixture object for each TEST_F, so a test starts with its own dataset
// and expects counts of zero. Tests reach the stored state through ds: the handle for the calls,
// header() for the counters and block() where they work below the public calls.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ds.Make(rectest::THREE_STRINGS); }
  Dataset ds;
};

TEST(RecordOptionsTest, BadOptionsAreRefusedBeforeTheHandleIsLookedAt) {
  // No dataset is open under this number, so the code returned shows how far a call got:
  // KOR_BAD_PARAMETER_VALUE means the options were refused first, KOR_BAD_DATASET_NUMBER means
  // they passed and the handle was looked up.
  KorHandle bad = 12345;
  int16_t key = 0;
  Str value("x"), found, primary, record;
  // The named combinations each break one rule: a find takes no match test, a step takes one match
  // test and not two, and only one return form may be asked for.
  for (int options : {3, 5, GET_FIND | MATCH_EQUAL, GET_NEXT | MATCH_EQUAL | MATCH_PREFIX,
                      GET_NEXT | 0x0030, RETURN_KEYS | RETURN_PACKED, 0x3000, 0x7000, 0x000F}) {
    SCOPED_TRACE(options);
    auto o = static_cast<int16_t>(options);
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE,
              KorGet(&bad, &key, &o, &value, &found, &primary, &record));
  }
  // A null options pointer is no request for defaults: it is refused like a bad value, again ahead
  // of the handle.
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, KorGet(&bad, &key, nullptr, &value, &found, &primary, &record));
  // 4 is left out of this list because KorPut accepts it and stores as for 0. Adding PUT_PACKED
  // does not make the refused 3 acceptable.
  for (int16_t options : {int16_t{3}, int16_t{5}, int16_t{6}, int16_t{7}, int16_t{PUT_PACKED | 3}}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, KorPut(&bad, &value, &record, &options));
  }
  // Every valid combination reaches the handle check.
  for (int options : {0, int{GET_FIND}, GET_NEXT | MATCH_ANY, GET_PREVIOUS | MATCH_PREFIX | RETURN_KEYS,
                      GET_CURRENT | MATCH_GREATER_EQUAL | RETURN_PACKED,
                      GET_NEXT | MATCH_NOT_EQUAL | RETURN_STRUCTURE | NO_REFRESH,
                      GET_FIND | NO_REFRESH | RETURN_PACKED, GET_NEXT | MATCH_LESS | 0x8000}) {
    SCOPED_TRACE(options);
    // The list holds ints because 0x8000 does not fit a signed 16-bit value. The cast turns that
    // case negative, and it must still pass the options check.
    auto o = static_cast<int16_t>(options);
    EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorGet(&bad, &key, &o, &value, &found, &primary, &record));
  }
  int16_t find = 0, store = PUT_STORE;
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorGet(&bad, &key, &find, &value, &found, &primary, &record));
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorPut(&bad, &value, &record, &store));
  EXPECT_EQ(KOR_BAD_DATASET_NUMBER, KorDelete(&bad, &value));
  // The same found String went through each KorGet above, so this one check shows that none of the
  // refusals wrote to it.
  EXPECT_TRUE(found.missing());
}

TEST_F(RecordsTest, KeyNumbersThatAreNotKeysAreRefused) {
  ASSERT_EQ(KOR_OK, ds.PutThree("a", "x", "y"));
  // The dataset has the primary key 0 and the secondary keys 1 and 2, so 3 is the first number too
  // high. 256 guards against narrowing: cut to one byte it would become 0, a valid key.
  for (int16_t key : {-1, 3, 4, 157, 255, 256, 300}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.Get(key, GET_FIND | RETURN_KEYS, "a").code);
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.Get(key, GET_NEXT | RETURN_KEYS).code);
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.Bof(key));
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.Eof(key));
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.Move(key, 1));
  }
  // The highest valid key still works after all the refusals.
  EXPECT_EQ(KOR_OK, ds.Get(2, GET_FIND | RETURN_KEYS, "y").code);
}

TEST_F(RecordsTest, FindIgnoresLetterCaseAndReportsBothSpellings) {
  Three in("Town", "Zone", "payload bytes");
  ASSERT_EQ(KOR_OK, ds.Put("Smith", &in));
  Three out;
  // Normalising strips the blanks at both ends but keeps the letters as given: "  SMITH " comes
  // back as "SMITH", not as the stored "Smith".
  Got got = ds.Get(0, 0, "  SMITH ", &out);  // options 0: find, any, structure
  ASSERT_EQ(KOR_OK, got.code);
  EXPECT_EQ("SMITH", got.found);  // the value given, normalised
  EXPECT_EQ("Smith", got.primary);  // the key as stored
  EXPECT_EQ("Town", Three::Text(out.first));
  EXPECT_EQ("Zone", Three::Text(out.second));
  EXPECT_EQ("payload bytes", Three::Text(out.payload));
  // A find on key 1 goes through the secondary entry to the record, so the primary key it reports
  // is the stored spelling and not anything the caller passed.
  got = ds.Get(1, GET_FIND | RETURN_PACKED, "TOWN");
  ASSERT_EQ(KOR_OK, got.code);
  EXPECT_EQ("Smith", got.primary);
  EXPECT_EQ(Packed({"Town", "Zone", "payload bytes"}), got.record);
}

TEST_F(RecordsTest, AddOnlyAndReplaceOnlyAndTheCounts) {
  // This refers to the live header, so the checks below see the counters move without fetching it
  // again.
  const kor::MapHeader &h = ds.header();
  EXPECT_EQ(KOR_UPDATE_VIOLATION, ds.PutThree("Smith", "a", "b", "", PUT_REPLACE_ONLY));
  EXPECT_EQ(0u, h.recordCount);
  ASSERT_EQ(KOR_OK, ds.PutThree("Smith", "a", "b", "one", PUT_ADD_ONLY));
  EXPECT_EQ(3u, h.recordCount);  // the record and two secondary entries
  EXPECT_EQ(1u, h.userRecordCount);
  EXPECT_EQ(KOR_UPDATE_VIOLATION, ds.PutThree("SMITH", "a", "b", "two", PUT_ADD_ONLY));
  // Both secondary values stay the same in the next put, so replacing the record counts as exactly
  // one change.
  uint32_t changes = h.changeCount;
  ASSERT_EQ(KOR_OK, ds.PutThree("SMITH", "a", "b", "three", PUT_REPLACE_ONLY));
  EXPECT_EQ(changes + 1, h.changeCount);
  ASSERT_EQ(KOR_OK, ds.PutThree("smith", "a", "b", "four", 4));  // 4 stores like 0
  // Two replacements later the count is still 3: a put under another spelling of the key replaces
  // the record and does not add one beside it.
  EXPECT_EQ(3u, h.recordCount);
  EXPECT_EQ(1u, h.userRecordCount);
  Got got = ds.Get(0, GET_FIND | RETURN_PACKED, "Smith");
  ASSERT_EQ(KOR_OK, got.code);
  EXPECT_EQ("smith", got.primary);  // a replaced record takes the new spelling
  EXPECT_EQ(Packed({"a", "b", "four"}), got.record);
}

TEST_F(RecordsTest, PrimaryKeysOutsideTheRulesAreRefused) {
  const std::string twenty(20, 'k');
  // The limit of 20 applies after trimming: 2 + 20 + 3 = 25 bytes are accepted, 21 letters are
  // not. Yet 300 blanks and a "k" are refused although only one letter would remain, so the
  // untrimmed length has a limit too. The "\x01" literal is split because "c" and "d" are hex
  // digits and would otherwise join the escape.
  struct Case {
    std::string key;
    int16_t code;
  } cases[] = {
      {"", KOR_INVALID_KEY},
      {"     ", KOR_INVALID_KEY},
      {"ab\x01" "cd", KOR_INVALID_KEY},
      {twenty + "k", KOR_INVALID_KEY},
      {std::string(255, 'k'), KOR_INVALID_KEY},
      {std::string(256, 'k'), KOR_INVALID_KEY},
      {std::string(70000, 'k'), KOR_INVALID_KEY},
      {std::string(300, ' ') + "k", KOR_INVALID_KEY},
      {"  " + twenty + "   ", KOR_OK},
      {std::string("\0tail", 5), KOR_INVALID_KEY},  // cut at the zero byte: empty
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key.size());
    EXPECT_EQ(c.code, ds.PutThree(c.key, "v", "w"));
    // KorDelete must apply the same key rules as KorPut. Any result other than KOR_INVALID_KEY is
    // folded into KOR_OK here, and for the one accepted key the delete also removes the record,
    // which the count of 0 after the loop confirms.
    EXPECT_EQ(c.code, ds.Delete(c.key) == KOR_INVALID_KEY ? KOR_INVALID_KEY : KOR_OK);
  }
  EXPECT_EQ(0u, ds.header().userRecordCount);

  // The explicit length of 5 carries the zero byte into the string; a plain literal would end at
  // "ab" before the call. The key is then cut at that byte and stored as "ab".
  ASSERT_EQ(KOR_OK, ds.PutThree(std::string("ab\0cd", 5), "v", "w"));
  Got got = ds.Get(0, GET_FIND | RETURN_KEYS, "ab");
  EXPECT_EQ(KOR_OK, got.code);
  EXPECT_EQ("ab", got.primary);
  // A missing key String is an empty key.
  int16_t store = PUT_STORE | PUT_PACKED;
  // The record is well formed, so the missing key is the only reason left for a refusal.
  Str record(Packed({"v", "w", ""}));
  EXPECT_EQ(KOR_INVALID_KEY, KorPut(&ds.handle, nullptr, &record, &store));
}

TEST_F(RecordsTest, SecondaryEntriesFollowTheirValues) {
  // The steps run in order on the one record "rec", each starting from what the step before left.
  // That is why the two refused steps still expect "Nice".
  struct Step {
    const char *first;     // the record's key-1 value
    const char *expected;  // the value key 1's walk reports
    int16_t code;
  } steps[] = {
      {"Paris", "Paris", KOR_OK},
      {"Lyon", "Lyon", KOR_OK},              // changed: old entry gone, new one made
      {"LYON", "Lyon", KOR_OK},              // letter case only: the entry stays as it was
      {"", nullptr, KOR_OK},                 // emptied: no entry
      {"Nice", "Nice", KOR_OK},
      {"sixteen_bytes_xx", "Nice", KOR_INVALID_SECONDARY_KEY},  // too long: nothing stored
      {"a\x01z", "Nice", KOR_INVALID_SECONDARY_KEY},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.first);
    uint32_t changes = ds.header().changeCount;
    // The key-1 value is stored as the payload as well, so the packed read at the end shows
    // whether a refused put changed any part of the record.
    EXPECT_EQ(s.code, ds.PutThree("rec", s.first, "fixed", s.first));
    // A value that breaks the rules must be found before anything is written, or the change count
    // would move.
    if (s.code != KOR_OK) {
      EXPECT_EQ(changes, ds.header().changeCount);
    }
    Walk walk = ds.WalkForward(1);
    if (s.expected == nullptr) {
      EXPECT_TRUE(walk.empty());
    } else {
      ASSERT_EQ(1u, walk.size());
      EXPECT_EQ(s.expected, walk[0].first);
      EXPECT_EQ("rec", walk[0].second);
    }
    // Key 2's value never changes, so its single entry has to survive every change and refusal on
    // key 1.
    EXPECT_EQ(Walk({{"fixed", "rec"}}), ds.WalkForward(2));
  }
  EXPECT_EQ(1u, ds.header().userRecordCount);
  // One record plus the entries for "Nice" and "fixed". Entries left behind by "Paris" or "Lyon"
  // would make this larger.
  EXPECT_EQ(3u, ds.header().recordCount);
  Got got = ds.Get(0, GET_FIND | RETURN_PACKED, "rec");
  EXPECT_EQ(Packed({"Nice", "fixed", "Nice"}), got.record);
}

TEST_F(RecordsTest, EqualValuesComeInPrimaryKeyOrderThenTheNextValue) {
  ASSERT_EQ(KOR_OK, ds.PutThree("carol", "same", "x"));
  ASSERT_EQ(KOR_OK, ds.PutThree("Alice", "SAME", "x"));
  ASSERT_EQ(KOR_OK, ds.PutThree("bob", "same", "x"));
  ASSERT_EQ(KOR_OK, ds.PutThree("dave", "samf", "x"));
  ASSERT_EQ(KOR_OK, ds.PutThree("eve", "sam", "x"));
  Three out;
  // Three records share this value when case is ignored. The find lands on the lowest primary key,
  // "Alice", although "carol" was stored first.
  Got got = ds.Get(1, GET_FIND, "Same", &out);
  ASSERT_EQ(KOR_OK, got.code);
  EXPECT_EQ("Alice", got.primary);
  EXPECT_EQ("Same", got.found);
  EXPECT_EQ("SAME", Three::Text(out.first));
  // A find reports the value it was given, "Same", but a step reports the value as stored, hence
  // "same" here. After the last equal value the walk goes on to "samf" without a new find.
  const char *expected[][2] = {{"same", "bob"}, {"same", "carol"}, {"samf", "dave"}};
  for (const auto &e : expected) {
    got = ds.Get(1, GET_NEXT, "", &out);
    ASSERT_EQ(KOR_OK, got.code);
    EXPECT_EQ(e[0], got.found);
    EXPECT_EQ(e[1], got.primary);
    EXPECT_EQ(e[0], Three::Text(out.first));
  }
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(1, GET_NEXT | RETURN_KEYS).code);
  // "sam" sorts before "same": the walk from the start sees it first.
  Walk walk = ds.WalkForward(1);
  ASSERT_EQ(5u, walk.size());
  EXPECT_EQ("eve", walk[0].second);
}

TEST_F(RecordsTest, AFailedFindLeavesTheKeyBeforeTheNextValue) {
  for (const char *k : {"b", "d", "f"}) ASSERT_EQ(KOR_OK, ds.PutThree(k, std::string("v") + k, "w"));
  for (int16_t key : {0, 1}) {
    SCOPED_TRACE(key);
    // Both absent values fall in the same gap: "c" lies between "b" and "d", "vc" between "vb" and
    // "vd". The next step must therefore reach record "d" on either key.
    const char *absent = key == 0 ? "c" : "vc";
    Got got = ds.Get(key, GET_FIND | RETURN_PACKED, absent);
    EXPECT_EQ(KOR_NOT_FOUND, got.code);
    // UNTOUCHED is what the outputs hold if the call does not write to them, so a failed find is
    // told apart from one that returns empty strings.
    EXPECT_EQ(UNTOUCHED, got.found);
    EXPECT_EQ(UNTOUCHED, got.primary);
    EXPECT_EQ(UNTOUCHED, got.record);
    // After a failed find the key stands between two entries, so there is no current one until a
    // step succeeds.
    EXPECT_EQ(KOR_NOT_FOUND, ds.Get(key, GET_CURRENT | RETURN_KEYS).code);
    got = ds.Get(key, GET_NEXT | RETURN_PACKED);
    ASSERT_EQ(KOR_OK, got.code);
    EXPECT_EQ("d", got.primary);
    EXPECT_EQ(Packed({"vd", "w", ""}), got.record);
    got = ds.Get(key, GET_CURRENT | RETURN_KEYS);
    EXPECT_EQ(KOR_OK, got.code);
    EXPECT_EQ("d", got.primary);
  }
  // A value above every entry: the next step runs off the end.
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(1, GET_FIND | RETURN_KEYS, "vz").code);
  // "vz" lies above the last value "vf", so the gap it leaves the key in has nothing after it.
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(1, GET_NEXT | RETURN_KEYS).code);
  // Empty and over-long values cannot be found.
  EXPECT_EQ(KOR_INVALID_KEY, ds.Get(1, GET_FIND | RETURN_KEYS, "   ").code);
  EXPECT_EQ(KOR_INVALID_KEY, ds.Get(1, GET_FIND | RETURN_KEYS, std::string(13, 'v')).code);
  EXPECT_EQ(KOR_INVALID_KEY, ds.Get(0, GET_FIND | RETURN_KEYS, std::string(400, 'v')).code);
}

TEST_F(RecordsTest, RunningOffEitherEndStaysThere) {
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(KOR_OK, ds.PutThree(k, k, k));
  for (int16_t key : {0, 1, 2}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(KOR_OK, ds.Get(key, GET_FIND | RETURN_KEYS, "c").code);
    // Repeated failures must not carry the key further away. If each one counted as a move, the
    // single GET_PREVIOUS below could not come back to "c".
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KOR_NOT_FOUND, ds.Get(key, GET_NEXT | RETURN_KEYS).code);
    Got got = ds.Get(key, GET_PREVIOUS | RETURN_KEYS);
    ASSERT_EQ(KOR_OK, got.code);
    EXPECT_EQ("c", got.primary);
    ASSERT_EQ(KOR_OK, ds.Get(key, GET_FIND | RETURN_KEYS, "a").code);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(KOR_NOT_FOUND, ds.Get(key, GET_PREVIOUS | RETURN_KEYS).code);
    }
    got = ds.Get(key, GET_NEXT | RETURN_KEYS);
    EXPECT_EQ("a", got.primary);
  }
}

TEST_F(RecordsTest, MatchTestsStopARangeScan) {
  // Each payload repeats its key, so the scan can check that the record returned belongs to the
  // key reported.
  for (const char *k : {"Ka", "kb", "Ma", "mb", "MZ", "na", "Ob"}) {
    ASSERT_EQ(KOR_OK, ds.PutThree(k, "v", "w", k));
  }
  // GET_NEXT with MATCH_LESS_EQUAL "M": from before the first key.
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  std::vector<std::string> seen;
  Got got;
  for (;;) {
    // "Ka" and "kb" sort before "m", but "Ma" is longer than "m" and sorts after it, so the third
    // step fails the test and ends the scan.
    got = ds.Get(0, GET_NEXT | MATCH_LESS_EQUAL | RETURN_PACKED, "m");
    if (got.code != KOR_OK) break;
    seen.push_back(got.primary);
    EXPECT_EQ(Packed({"v", "w", got.primary}), got.record);
  }
  EXPECT_EQ(KOR_NOT_FOUND, got.code);
  EXPECT_EQ((std::vector<std::string>{"Ka", "kb"}), seen);
  EXPECT_EQ("Ma", got.found);          // key found holds the first key above
  EXPECT_EQ(UNTOUCHED, got.primary);  // the steps after the test were not reached
  EXPECT_EQ(UNTOUCHED, got.record);

  struct Case {
    int match;
    const char *value;
    const char *expected;  // keys accepted, in order, from the start
  } cases[] = {
      {MATCH_PREFIX, "", "Ka kb Ma mb MZ na Ob"},
      {MATCH_PREFIX, "M", "Ma mb MZ"},
      {MATCH_EQUAL, "mb", "mb"},
      {MATCH_NOT_EQUAL, "MB", "Ka kb Ma MZ na Ob"},
      {MATCH_LESS, "ma", "Ka kb"},
      {MATCH_GREATER, "mz", "na Ob"},
      {MATCH_GREATER_EQUAL, "mz", "MZ na Ob"},
      {MATCH_ANY, "zzz", "Ka kb Ma mb MZ na Ob"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(KOR_OK, ds.Bof(0));
    std::string accepted;
    // A step moves the key even when its match test fails, so seven steps visit all seven keys.
    // With MATCH_PREFIX "M" the first two steps fail on "Ka" and "kb", the next three are accepted
    // and the last two fail, giving "Ma mb MZ".
    for (int i = 0; i < 7; ++i) {
      got = ds.Get(0, GET_NEXT | c.match | RETURN_KEYS, c.value);
      if (got.code == KOR_OK) accepted += (accepted.empty() ? "" : " ") + got.primary;
      else EXPECT_EQ(KOR_NOT_FOUND, got.code);
    }
    EXPECT_EQ(c.expected, accepted);
  }
}

TEST_F(RecordsTest, EachKeyKeepsItsOwnPlace) {
  ASSERT_EQ(KOR_OK, ds.PutThree("1", "c", "z"));
  ASSERT_EQ(KOR_OK, ds.PutThree("2", "b", "y"));
  ASSERT_EQ(KOR_OK, ds.PutThree("3", "a", "x"));
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  ASSERT_EQ(KOR_OK, ds.Bof(1));
  ASSERT_EQ(KOR_OK, ds.Eof(2));
  std::string trail;
  // Each round adds one digit for each key. Round one reads record 1, then value a (record 3),
  // then z (record 1): "131". Round two gives "222", and round three reads 3, then c (record 1),
  // then x (record 3): "313". A place shared between keys would disturb this pattern.
  for (int round = 0; round < 3; ++round) {
    for (int16_t key : {0, 1, 2}) {
      Got got = ds.Get(key, (key == 2 ? GET_PREVIOUS : GET_NEXT) | RETURN_KEYS);
      ASSERT_EQ(KOR_OK, got.code);
      trail += got.primary;
    }
  }
  // key 0 ascends, key 1 walks a b c (records 3 2 1), key 2 descends z y x.
  EXPECT_EQ("131222313", trail);
}

TEST_F(RecordsTest, ALongRecordIsReturnedWholeByEveryStep) {
  ASSERT_EQ(KOR_OK, ds.PutThree("a", "first", "x", "small"));
  // A packed field is a two-byte length and its bytes, so three fields cost 6 bytes, "bigkey"
  // another 6 and "x" 1. The payload fills the rest of the 65500.
  std::string payload(65500 - 6 - 6 - 1, 'p');
  // Every seventh byte gets a changing letter, so that pieces joined in the wrong order can show
  // up; a payload of one repeated letter would hide it.
  for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>('a' + i % 26);
  std::string big = Packed({"bigkey", "x", payload});
  ASSERT_EQ(65500u, big.size());
  ASSERT_EQ(KOR_OK, ds.PutPacked("m", big));
  ASSERT_EQ(KOR_OK, ds.PutThree("z", "last", "x", "small"));
  // The long record counts once, however many pieces it is stored in.
  EXPECT_EQ(9u, ds.header().recordCount);  // three records, six secondary entries

  // A find without the record leaves the cursor on the first piece, with
  // the record on its last: either way a step moves past all the pieces.
  struct Case {
    int form;
    int step;
    const char *expected;
  } cases[] = {{RETURN_KEYS, GET_NEXT, "z"}, {RETURN_KEYS, GET_PREVIOUS, "a"},
               {RETURN_PACKED, GET_NEXT, "z"}, {RETURN_PACKED, GET_PREVIOUS, "a"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form + c.step);
    // The find is repeated for each case because the step of the case before has moved the key off
    // "m".
    ASSERT_EQ(KOR_OK, ds.Get(0, GET_FIND | c.form, "m").code);
    EXPECT_EQ(c.expected, ds.Get(0, c.step | RETURN_KEYS).primary);
  }

  Got got = ds.Get(0, GET_FIND | RETURN_PACKED, "m");
  ASSERT_EQ(KOR_OK, got.code);
  EXPECT_EQ(big, got.record);
  got = ds.Get(0, GET_NEXT | RETURN_KEYS);
  EXPECT_EQ("z", got.primary);  // the step leaves the long record behind
  got = ds.Get(0, GET_PREVIOUS | RETURN_PACKED);
  EXPECT_EQ("m", got.primary);
  EXPECT_EQ(big, got.record);
  got = ds.Get(0, GET_PREVIOUS | RETURN_KEYS);
  EXPECT_EQ("a", got.primary);
  got = ds.Get(0, GET_NEXT | RETURN_PACKED);
  EXPECT_EQ(big, got.record);
  Three out;
  got = ds.Get(1, GET_FIND, "BIGKEY", &out);
  ASSERT_EQ(KOR_OK, got.code);
  EXPECT_EQ(payload, Three::Text(out.payload));
  got = ds.Get(0, GET_NEXT | RETURN_KEYS);  // continues from the record read
  EXPECT_EQ("z", got.primary);
  // Key 1 runs "bigkey", "first", "last". The step on key 0 just before must not have moved it off
  // "bigkey".
  got = ds.Get(1, GET_NEXT | RETURN_KEYS);  // key 1 continues from its own place
  EXPECT_EQ("first", got.found);
}

TEST_F(RecordsTest, PackedRecordsOfTheLimitAndBeyond) {
  std::string limit = Packed({"", "", std::string(65494, 'q')});
  ASSERT_EQ(65500u, limit.size());
  ASSERT_EQ(KOR_OK, ds.PutPacked("limit", limit));
  uint32_t records = ds.header().recordCount, changes = ds.header().changeCount;
  // The first size is one byte over the limit. The last two guard against a length cut to 16 bits:
  // 65536 would pass as 0 and 70000 as 4464.
  for (size_t size : {65501u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(KOR_BAD_PARAMETER_VALUE,
              ds.PutPacked("over", Packed({"", "", std::string(size - 6, 'q')})));
  }
  // The refusal comes before any entry is written, so neither counter moves.
  EXPECT_EQ(records, ds.header().recordCount);
  EXPECT_EQ(changes, ds.header().changeCount);
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(0, GET_FIND | RETURN_KEYS, "over").code);
  EXPECT_EQ(limit, ds.Get(0, GET_FIND | RETURN_PACKED, "limit").record);
}

// The keys can be reported without the record, so they are filled even where the packed form has
// nothing to return. The last put here ends in a field that declares 5 bytes but has only 2; it
// must be refused, as a key-2 value cannot be taken from it.
TEST_F(RecordsTest, AnEmptyPackedRecordIsStoredButNotReturnedPacked) {
  ASSERT_EQ(KOR_OK, ds.PutPacked("empty", ""));
  EXPECT_EQ(1u, ds.header().recordCount);
  Got got = ds.Get(0, GET_FIND | RETURN_PACKED, "empty");
  EXPECT_EQ(kor::ERR_EMPTY_PACKED_RECORD, got.code);
  EXPECT_EQ("empty", got.found);
  EXPECT_EQ("empty", got.primary);
  EXPECT_EQ(UNTOUCHED, got.record);
  EXPECT_EQ(KOR_OK, ds.Get(0, GET_FIND | RETURN_KEYS, "empty").code);
  // A record that ends before its keyed fields has no secondary entries.
  ASSERT_EQ(KOR_OK, ds.PutPacked("short", Packed({"k1"})));
  EXPECT_EQ(Walk({{"k1", "short"}}), ds.WalkForward(1));
  // The record ends after its first field, so there is no value for key 2 and no entry, which is
  // not an error.
  EXPECT_TRUE(ds.WalkForward(2).empty());
  // A record cut inside a field is refused when it carries secondary keys.
  EXPECT_EQ(kor::ERR_RECORD_OVERRUN, ds.PutPacked("cut", Packed({"k1"}) + std::string("\x05\x00" "ab", 4)));
}

TEST_F(RecordsTest, ASecondaryEntryWithoutItsRecordGives345) {
  ASSERT_EQ(KOR_OK, ds.PutThree("real", "val", "w"));
  // An entry of key 1 naming a record that does not exist.
  const uint8_t ghost[] = {kor::KEY_PREFIX_BASE + 1, 'v', 'a', 'l', kor::KEY_VALUE_SEPARATOR,
                           'g', 'h', 'o', 's', 't', 0};
  // The entry is stored directly, without KorPut, because it has to exist with no record behind
  // it. Its key is the key-1 prefix byte, the value, the separator, the primary key and a closing
  // zero, and its data is empty.
  ASSERT_EQ(KOR_OK, kor::Code(kor::StoreRecord(ds.block(), ghost, nullptr, 0, kor::StoreRule::kAny)));
  // Both entries have the value "val", and "ghost" sorts before "real", so the find meets the
  // orphan first.
  Got got = ds.Get(1, GET_FIND | RETURN_STRUCTURE, "val");
  EXPECT_EQ(kor::ERR_SECONDARY_WITHOUT_RECORD, got.code);
  EXPECT_EQ("val", got.found);  // both key outputs were filled before the read
  EXPECT_EQ("ghost", got.primary);
  // The failed read still left the key on the orphan entry, so the step goes on to "real" and not
  // back to the start.
  got = ds.Get(1, GET_NEXT | RETURN_PACKED);
  EXPECT_EQ(KOR_OK, got.code);
  EXPECT_EQ("real", got.primary);
  got = ds.Get(1, GET_PREVIOUS | RETURN_PACKED);
  EXPECT_EQ(kor::ERR_SECONDARY_WITHOUT_RECORD, got.code);
  EXPECT_EQ(UNTOUCHED, got.record);
  // The key stands on the orphan again after the second failure. Asking for the keys alone works
  // because the record is not read.
  EXPECT_EQ(KOR_OK, ds.Get(1, GET_CURRENT | RETURN_KEYS).code);
}

TEST_F(RecordsTest, StructuresAreStoredAndReadWithTheirStrings) {
  Three in("alpha", "", std::string(3000, 'z'));
  ASSERT_EQ(KOR_OK, ds.Put("k", &in));
  EXPECT_EQ(2u, ds.header().recordCount);  // the empty value makes no entry
  // The old texts make sure that an empty field is really written: second must change from "old"
  // to "".
  Three out("old", "old", "old");
  ASSERT_EQ(KOR_OK, ds.Get(1, GET_FIND, "alpha", &out).code);
  EXPECT_EQ("alpha", Three::Text(out.first));
  EXPECT_EQ("", Three::Text(out.second));
  EXPECT_EQ(std::string(3000, 'z'), Three::Text(out.payload));
  // A missing structure is refused, nothing stored.
  EXPECT_EQ(KOR_BAD_PARAMETER_VALUE, ds.Put("k2", nullptr));
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(0, GET_FIND | RETURN_KEYS, "k2").code);
}

TEST_F(RecordsTest, AStepThatFailsKeepsTheKeysPlace) {
  // Records of 480 bytes stored in ascending order: two to a group.
  for (const char *k : {"k00", "k01", "k02", "k03"}) {
    ASSERT_EQ(KOR_OK, ds.PutPacked(k, Packed({"", "", std::string(474, 'r')})));
  }
  // 474 bytes and three two-byte lengths make 480. k00 and k01 share group 0, k02 and k03 group 1,
  // so a step between k01 and k02 has to read the other group through the table.
  ASSERT_EQ(2, ds.header().groupCount);
  // This points at the table the dataset itself uses, so a change here takes effect in the next
  // call.
  uint32_t *table = ds.block()->groupTable.get();
  struct Case {
    const char *from;
    int step;
    int damaged;  // the group-table entry the step must read
    const char *expected;
  } cases[] = {{"k01", GET_NEXT, 1, "k02"}, {"k02", GET_PREVIOUS, 0, "k01"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    ASSERT_EQ(KOR_OK, ds.Get(0, GET_FIND | RETURN_KEYS, c.from).code);
    uint32_t saved = table[c.damaged];
    table[c.damaged] |= 0x01000000;  // unreadable until repaired
    EXPECT_EQ(kor::ERR_BAD_TABLE_ENTRY, ds.Get(0, c.step | RETURN_KEYS).code);
    // The second try must fail in the same way. Had the first one moved or dropped the key's
    // place, the step after the repair would not reach the expected neighbour.
    EXPECT_EQ(kor::ERR_BAD_TABLE_ENTRY, ds.Get(0, c.step | RETURN_KEYS).code);
    // The entry has to be put back before the next case as well, since its find and steps use the
    // same table.
    table[c.damaged] = saved;
    // Once the group can be read the walk goes on from where it stood.
    Got got = ds.Get(0, c.step | RETURN_KEYS);
    EXPECT_EQ(KOR_OK, got.code);
    EXPECT_EQ(c.expected, got.primary);
  }
}

// The fixture is not used because the dataset must be closed and opened again in another mode. One
// record is stored under exclusive access first, so that the read-only part has something to
// delete and to find.
TEST(RecordsReadOnlyTest, WritersAreRefusedOnAReadOnlyDataset) {
  Dataset ds;
  ASSERT_EQ(KOR_OK, ds.Create(rectest::THREE_STRINGS));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_EXCLUSIVE));
  ASSERT_EQ(KOR_OK, ds.PutThree("k", "a", "b"));
  ASSERT_EQ(KOR_OK, ds.Close());
  ASSERT_EQ(KOR_OK, ds.Open(MODE_READ));
  EXPECT_EQ(KOR_ACCESS_DENIED, ds.PutThree("n", "a", "b"));
  EXPECT_EQ(KOR_ACCESS_DENIED, ds.Delete("k"));
  // Reading is not affected by the two refusals, and the record found through key 1 still holds
  // what was stored before the dataset was reopened.
  Got got = ds.Get(1, GET_FIND | RETURN_PACKED, "A");
  EXPECT_EQ(KOR_OK, got.code);
  EXPECT_EQ(Packed({"a", "b", ""}), got.record);
}

}  // namespace

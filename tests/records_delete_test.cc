// KorDelete: the record goes with its secondary entries, and the walks of
// every key carry on from the place the record had.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "records_fixture.h"

namespace {

using rectest::Dataset;
using rectest::Got;
using rectest::Packed;
using rectest::Walk;

// Checks KorDelete on a fresh dataset for each test, with the primary key as key 0 and two strings
// as keys 1 and 2. A test stores records with PutThree or PutPacked, deletes some, and judges the
// outcome from the map header's counters, from whole walks or from a relative get. The walk tests
// depend on order: a find sets the key's place, the deletes follow, and only then comes the
// GET_NEXT or GET_PREVIOUS that must start from that place.
class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override { ds.Make(rectest::THREE_STRINGS); }
  Dataset ds;
};

TEST_F(DeleteTest, TheRecordGoesWithEverySecondaryEntry) {
  struct Case {
    const char *first;
    const char *second;
  } cases[] = {{"alpha", "beta"}, {"alpha", ""}, {"", "beta"}, {"", ""}};
  // The surviving record shares its values with the first case, so a delete has to pick the
  // secondary entry by value and primary key together; by value alone it could take the entry of
  // "keep".
  ASSERT_EQ(KOR_OK, ds.PutThree("keep", "alpha", "beta"));
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + "/" + c.second);
    ASSERT_EQ(KOR_OK, ds.PutThree("Smith", c.first, c.second, "data"));
    uint32_t changes = ds.header().changeCount;
    ASSERT_EQ(KOR_OK, ds.Delete("SMITH"));
    EXPECT_EQ(changes + 1, ds.header().changeCount);
    EXPECT_EQ(1u, ds.header().userRecordCount);
    // "keep" has one primary and two secondary entries, 1 + 2 = 3; an entry left behind by "Smith"
    // would raise the count.
    EXPECT_EQ(3u, ds.header().recordCount);
    EXPECT_EQ(Walk({{"keep", "keep"}}), ds.WalkForward(0));
    EXPECT_EQ(Walk({{"alpha", "keep"}}), ds.WalkForward(1));
    EXPECT_EQ(Walk({{"beta", "keep"}}), ds.WalkForward(2));
    EXPECT_EQ(KOR_NOT_FOUND, ds.Get(0, GET_FIND | RETURN_KEYS, "smith").code);
  }
}

TEST_F(DeleteTest, AKeyThatIsNotStoredChangesNothing) {
  ASSERT_EQ(KOR_OK, ds.PutThree("present", "v", "w"));
  const kor::MapHeader &h = ds.header();
  uint32_t changes = h.changeCount, users = h.userRecordCount, records = h.recordCount;
  EXPECT_EQ(KOR_NOT_FOUND, ds.Delete("absent"));
  EXPECT_EQ(KOR_NOT_FOUND, ds.Delete("presen"));
  EXPECT_EQ(changes, h.changeCount);
  EXPECT_EQ(users, h.userRecordCount);
  EXPECT_EQ(records, h.recordCount);
}

TEST_F(DeleteTest, KeysOutsideTheRulesAreRefused) {
  ASSERT_EQ(KOR_OK, ds.PutThree("k", "v", "w"));
  uint32_t changes = ds.header().changeCount;
  // The dataset's key length is 20, so 21 bytes is the first length too long. The last key would
  // be just "k" without its leading spaces, yet at 5001 bytes it is refused.
  for (const std::string &key : {std::string(), std::string("   "), std::string("k\x01"),
                                 std::string(21, 'k'), std::string(256, 'k'),
                                 std::string(5000, ' ') + "k"}) {
    SCOPED_TRACE(key.size());
    EXPECT_EQ(KOR_INVALID_KEY, ds.Delete(key));
  }
  EXPECT_EQ(KOR_INVALID_KEY, KorDelete(&ds.handle, nullptr));
  EXPECT_EQ(changes, ds.header().changeCount);
  // Spaces around a key of acceptable length do not count, so this finds "k", which also shows
  // that the refused calls left it stored.
  EXPECT_EQ(KOR_OK, ds.Delete("  k  "));
}

TEST_F(DeleteTest, AnEmptyRecordCanBeDeleted) {
  // A record of 0 bytes has no keyed values, so there is nothing to take
  // from it before it goes.
  ASSERT_EQ(KOR_OK, ds.PutPacked("empty", ""));
  ASSERT_EQ(KOR_OK, ds.PutPacked("empty", ""));  // replacing it works too
  EXPECT_EQ(1u, ds.header().userRecordCount);
  EXPECT_EQ(KOR_OK, ds.Delete("empty"));
  EXPECT_EQ(0u, ds.header().userRecordCount);
  EXPECT_EQ(0u, ds.header().recordCount);
}

TEST_F(DeleteTest, WalksCarryOnFromTheDeletedRecordsPlace) {
  for (const char *k : {"a", "b", "c", "d", "e"}) {
    ASSERT_EQ(KOR_OK, ds.PutThree(k, std::string("v") + k, "w"));
  }
  struct Case {
    int16_t key;
    int step;
    const char *expected;
  } cases[] = {{0, GET_NEXT, "d"}, {0, GET_PREVIOUS, "b"}, {1, GET_NEXT, "d"},
               {1, GET_PREVIOUS, "b"}, {2, GET_NEXT, "d"}, {2, GET_PREVIOUS, "b"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key * 10 + c.step);
    // On key 2 the find lands on the first of five equal entries, that of record a, because equal
    // values are ordered by primary key.
    Got got = ds.Get(c.key, GET_FIND | RETURN_KEYS, c.key == 2 ? "w" : c.key == 1 ? "vc" : "c");
    ASSERT_EQ(KOR_OK, got.code);
    if (c.key == 2) {  // every record has "w": walk to record c
      while (got.primary != "c") got = ds.Get(c.key, GET_NEXT | RETURN_KEYS);
    }
    ASSERT_EQ("c", got.primary);
    ASSERT_EQ(KOR_OK, ds.Delete("c"));
    got = ds.Get(c.key, c.step | RETURN_PACKED);
    ASSERT_EQ(KOR_OK, got.code);
    EXPECT_EQ(c.expected, got.primary);
    // Puts the fifth record back, so the next case again has b and d on either side of c.
    ASSERT_EQ(KOR_OK, ds.PutThree("c", "vc", "w"));
  }
}

TEST_F(DeleteTest, WalksCarryOnWhenTheGroupUnderThemIsRemoved) {
  // Records of 480 bytes: two fill a 1024-byte group, and keys stored in
  // ascending order give every group exactly two.
  char key[16];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(key, sizeof key, "k%02d", i);
    // Three 2-byte lengths plus 474 bytes of payload make 480; a third record would bring the
    // group to 1440.
    ASSERT_EQ(KOR_OK, ds.PutPacked(key, Packed({"", "", std::string(474, 'r')})));
  }
  uint16_t groups = ds.header().groupCount;
  ASSERT_GE(groups, 10);
  for (int step : {GET_NEXT, GET_PREVIOUS}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(KOR_OK, ds.Get(0, GET_FIND | RETURN_KEYS, step == GET_NEXT ? "k05" : "k13").code);
    uint32_t structure = ds.header().structureCount;
    // The deletes take the found record and both its neighbours: k04 to k06 around k05, then k12
    // to k14 around k13. The nearest record left is k07 going forward and k11 going back.
    int first = step == GET_NEXT ? 4 : 12;
    for (int i = first; i < first + 3; ++i) {
      std::snprintf(key, sizeof key, "k%02d", i);
      ASSERT_EQ(KOR_OK, ds.Delete(key));
    }
    EXPECT_GT(ds.header().structureCount, structure);  // a group was emptied and removed
    Got got = ds.Get(0, step | RETURN_PACKED);
    ASSERT_EQ(KOR_OK, got.code);
    EXPECT_EQ(step == GET_NEXT ? "k07" : "k11", got.primary);
  }
  EXPECT_LT(ds.header().groupCount, groups);
  // Two rounds of three deletes: 20 - 6 = 14.
  EXPECT_EQ(14u, ds.header().userRecordCount);
}

TEST_F(DeleteTest, ALongRecordGoesWithAllItsPieces) {
  std::string big = Packed({"long", "x", std::string(60000, 'L')});
  ASSERT_EQ(KOR_OK, ds.PutThree("a", "first", "x"));
  ASSERT_EQ(KOR_OK, ds.PutPacked("b", big));
  ASSERT_EQ(KOR_OK, ds.PutThree("c", "last", "x"));
  uint16_t groups = ds.header().groupCount;
  ASSERT_GT(groups, 50);  // two 500-byte pieces per group
  ASSERT_EQ(KOR_OK, ds.Delete("B"));
  EXPECT_LT(ds.header().groupCount, 5);
  EXPECT_EQ(Walk({{"a", "a"}, {"c", "c"}}), ds.WalkForward(0));
  EXPECT_EQ(Walk({{"first", "a"}, {"last", "c"}}), ds.WalkForward(1));
  // Records a and c keep three entries each, one primary and two secondary.
  EXPECT_EQ(6u, ds.header().recordCount);
}

}  // namespace

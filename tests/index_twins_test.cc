// Two whole records of one key side by side, as a replacement cut off
// between storing the new record and deleting the old one leaves them (the
// old one first): KorVal reports them, KorFix keeps one, and a later store
// of the key leaves one.
#include <gtest/gtest.h>

#include <algorithm>

#include "index/group.h"
#include "index/insert.h"
#include "index/search.h"
#include "maint_fixture.h"

namespace kortest {
namespace {

constexpr uint16_t GROUP = 1024;
constexpr uint16_t KEY_LENGTH = 10;

int16_t Fix(const std::string &name) {
  Str n(name);
  int16_t mode = 0;
  return KorFix(&n, &mode);
}

std::string Validation(const std::string &name) {
  Str n(name);
  Str report;
  int16_t option = 0;
  int16_t code = KorVal(&n, &report, &option);
  return code == 0 ? report.bytes() : "code " + std::to_string(code);
}

HandEntry Whole(const std::string &key, const std::string &data) { return {0xFFFF, "\xFE" + key, data}; }

struct TwinCase {
  const char *what;
  std::vector<std::string> slots;
  std::string report;                // KorVal's items before the rebuild
  std::vector<std::string> kept;     // data of "k" that may be kept
  uint16_t groups;                   // groupCount after the rebuild
};
void PrintTo(const TwinCase &c, std::ostream *os) { *os << c.what; }

class Twins : public ::testing::TestWithParam<TwinCase> {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("twins")};
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Twins,
    ::testing::Values(
        TwinCase{"whole records in one group",
                 {MakeGroup(GROUP, {Whole("a", "A"), Whole("k", "old"), Whole("K", "new"), Whole("z", "Z")})},
                 "  Lgroup =     1  Pgroup =     1  Record stored twice,",
                 {"new"},
                 1},
        TwinCase{"records of pieces in one group",
                 {MakeGroup(GROUP, {Whole("a", "A"),
                                    {1, "\xFEk", "ol"},
                                    {0xFFFE, "\xFEk", "d"},
                                    {1, "\xFEk", "ne"},
                                    {0xFFFE, "\xFEk", "w"},
                                    Whole("z", "Z")})},
                 "  Lgroup =     1  Pgroup =     1  Record stored twice,",
                 {"new"},
                 1},
        // The new record opens the next group, as after a split in the
        // second half; either record is whole, and one of them stays.
        TwinCase{"the new record opening the next group",
                 {MakeGroup(GROUP, {Whole("a", "A"), Whole("k", "old")}),
                  MakeGroup(GROUP, {Whole("k", "new"), Whole("z", "Z")})},
                 "  Lgroup =     2  Pgroup =     2  Keys not above the previous group,",
                 {"old", "new"},
                 0}));

TEST_P(Twins, AreReportedAndRebuiltToOneRecord) {
  const TwinCase &c = GetParam();
  const uint16_t slots = static_cast<uint16_t>(c.slots.size());
  kor::MapHeader header = MakeHeader(GROUP, slots, 0, KEY_LENGTH, "$");
  header.recordCount = 4;
  header.userRecordCount = 4;
  std::vector<uint32_t> table;
  for (uint32_t i = 0; i < slots; ++i) table.push_back(i + 1);
  WriteFileSet(files, header, table, c.slots);
  const std::string summary = "Groups Expected = " + std::to_string(slots) +
                              ",Groups Found    = " + std::to_string(slots) + ",";
  EXPECT_EQ(Validation(files.name), "-EOF-," + c.report + summary);

  ASSERT_EQ(Fix(files.name), 0);
  kor::MapHeader h = ReadHeader(files.Map());
  EXPECT_EQ(h.recordCount, 3);
  EXPECT_EQ(h.userRecordCount, 3);
  if (c.groups != 0) {
    EXPECT_EQ(h.groupCount, c.groups);
  }
  EXPECT_EQ(Validation(files.name), "-EOF-,Groups Expected = " + std::to_string(h.groupCount) +
                                        ",Groups Found    = " + std::to_string(slots) + ",");

  // Read through the library: a, one k, z.
  Opened ds(files.name, 0);
  ASSERT_EQ(ds.code, 0);
  std::vector<WalkedRecord> walked = WalkRecords(ds.block());
  ASSERT_EQ(walked.size(), 3u);
  const std::string data = walked[1].data;
  EXPECT_TRUE(std::find(c.kept.begin(), c.kept.end(), data) != c.kept.end()) << data;
}

}  // namespace
}  // namespace kortest

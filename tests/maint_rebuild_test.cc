// KorFix: rebuilding the group table and the first-key file from the data
// file, on datasets filled through the library and on hand-made file sets.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maint_fixture.h"
#include "files/journal.h"
#include "platform/fault.h"

namespace kortest {
namespace {

constexpr uint16_t GROUP = 1024;
constexpr uint16_t KEY_LENGTH = 10;
constexpr uint16_t RECORD_SIZE = KEY_LENGTH + 3;  // of a first-key record

int16_t Fix(const std::string &name, int16_t mode = 0) {
  Str n(name);
  return KorFix(&n, &mode);
}

std::string Validation(const std::string &name) {
  Str n(name);
  Str report;
  int16_t option = 0;
  int16_t code = KorVal(&n, &report, &option);
  return code == 0 ? report.bytes() : "code " + std::to_string(code);
}

bool HasTemporaryFiles(const std::string &dir) {
  for (const std::string &name : FolderNames(dir)) {
    // The new set is written under the dataset's name with "~fix" added.
    if (name.find("~fix") != std::string::npos) return true;
  }
  return false;
}

// Every slot whose first entry has a nonzero length.
std::vector<uint32_t> UsedSlots(const DatasetFiles &files) {
  std::string data = ReadFileBytes(files.Data());
  std::vector<uint32_t> used;
  for (size_t at = 0; at + GROUP <= data.size(); at += GROUP) {
    if (kor::Get16(reinterpret_cast<const uint8_t *>(data.data()) + at + 4) != 0) {
      used.push_back(static_cast<uint32_t>(at / GROUP) + 1);
    }
  }
  return used;
}

class RebuildTest : public ::testing::Test {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("fix")};
  Expected expected;

  void CreateDataset(uint16_t initialGroups) {
    ASSERT_EQ(Create(files.name, KEY_LENGTH, GROUP, initialGroups, 0, "$"), 0);
  }

  // Stores count records of the given size in a shuffled key order, so that
  // groups split everywhere and the table's order is not the slots' order.
  void Fill(int count, size_t length, uint32_t seed) {
    Opened ds(files.name, MODE_EXCLUSIVE);
    ASSERT_EQ(ds.code, 0);
    for (int i : Shuffled(count, seed)) {
      ASSERT_EQ(StoreKey(ds.block(), KeyOf(i), length), 0) << KeyOf(i);
      expected[KeyOf(i)] = RecordData(KeyOf(i), length);
    }
    Flush(ds.block());
    ASSERT_EQ(ds.Close(), 0);
  }

  void Remove(int from, int to) {
    Opened ds(files.name, MODE_EXCLUSIVE);
    ASSERT_EQ(ds.code, 0);
    for (int i = from; i < to; ++i) {
      ASSERT_EQ(DeleteKey(ds.block(), KeyOf(i)), 0) << KeyOf(i);
      expected.erase(KeyOf(i));
    }
    Flush(ds.block());
    ASSERT_EQ(ds.Close(), 0);
  }

  // The table and the first-key file are lost; the header survives.
  void LoseTable() {
    std::filesystem::resize_file(files.Map(), kor::MAP_HEADER_SIZE);
    std::filesystem::remove(files.FirstKey());
  }

  // The rebuilt dataset opens, validates clean, walks every record once and
  // in order, and finds each key through its first-key file (no cache).
  void ExpectSound() {
    kor::MapHeader h = ReadHeader(files.Map());
    int slots = static_cast<int>(FileSize(files.Data()) / GROUP);
    EXPECT_EQ(h.groupCount + h.spareGroups, slots);
    EXPECT_EQ(FileSize(files.Map()), static_cast<int64_t>(kor::MAP_HEADER_SIZE) + 4 * slots);
    EXPECT_EQ(Validation(files.name), "-EOF-,Groups Expected = " + std::to_string(h.groupCount) +
                                          ",Groups Found    = " + std::to_string(slots) + ",");
    Opened ds(files.name, MODE_READ);
    ASSERT_EQ(ds.code, 0);
    ExpectRecords(ds.block(), expected);
    for (const auto &entry : expected) {
      std::string key = IndexKey(entry.first);
      EXPECT_NE(kor::FindKey(ds.block(), reinterpret_cast<const uint8_t *>(key.c_str())).entry, nullptr)
          << entry.first;
    }
  }
};

TEST_F(RebuildTest, RestoresALostTableAndFirstKeyFile) {
  CreateDataset(40);
  Fill(150, 100, 7);
  std::vector<uint32_t> table = ReadTable(files.Map());
  std::string firstKeys = ReadFileBytes(files.FirstKey());
  kor::MapHeader before = ReadHeader(files.Map());
  ASSERT_GT(before.groupCount, 10);
  std::vector<uint32_t> live(table.begin(), table.begin() + before.groupCount);
  ASSERT_FALSE(std::is_sorted(live.begin(), live.end())) << "the fill should mix the slots";

  LoseTable();
  ASSERT_EQ(Fix(files.name), 0);

  kor::MapHeader after = ReadHeader(files.Map());
  EXPECT_EQ(after.groupCount, before.groupCount);
  EXPECT_EQ(after.spareGroups, before.spareGroups);
  EXPECT_EQ(after.structureCount, before.structureCount + 1);
  EXPECT_EQ(after.recordCount, before.recordCount);
  std::vector<uint32_t> rebuilt = ReadTable(files.Map());
  ASSERT_EQ(rebuilt.size(), table.size());
  EXPECT_EQ(std::vector<uint32_t>(rebuilt.begin(), rebuilt.begin() + after.groupCount), live);
  for (size_t i = after.groupCount; i < rebuilt.size(); ++i) EXPECT_EQ(rebuilt[i], i + 1);
  // Each slot's record is what the index itself had written.
  EXPECT_EQ(ReadFileBytes(files.FirstKey()), firstKeys);
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  ExpectSound();
}

// A group removal moves the highest live group into the freed slot and
// leaves the old slot as it was: a stale copy that must not be taken as a
// live group.
TEST_F(RebuildTest, LeavesStaleCopiesAmongTheSpares) {
  CreateDataset(60);
  Fill(200, 100, 11);
  Remove(40, 140);
  kor::MapHeader before = ReadHeader(files.Map());
  std::vector<uint32_t> used = UsedSlots(files);
  ASSERT_GT(used.size(), before.groupCount) << "the removals should have left stale slots";
  std::vector<uint32_t> table = ReadTable(files.Map());
  std::vector<uint32_t> live(table.begin(), table.begin() + before.groupCount);

  LoseTable();
  ASSERT_EQ(Fix(files.name), 0);

  kor::MapHeader after = ReadHeader(files.Map());
  EXPECT_EQ(after.groupCount, before.groupCount);
  std::vector<uint32_t> rebuilt = ReadTable(files.Map());
  EXPECT_EQ(std::vector<uint32_t>(rebuilt.begin(), rebuilt.begin() + after.groupCount), live);
  ExpectSound();
  Opened ds(files.name, MODE_READ);
  ASSERT_EQ(ds.code, 0);
  for (int i = 40; i < 140; ++i) {
    std::string key = IndexKey(KeyOf(i));
    EXPECT_EQ(kor::FindKey(ds.block(), reinterpret_cast<const uint8_t *>(key.c_str())).entry, nullptr);
  }
}

// A record longer than a group runs on into the groups after it; a group
// that begins with one of its later pieces must follow the piece before it.
TEST_F(RebuildTest, KeepsTheGroupsOfALongRecordInPieceOrder) {
  CreateDataset(40);
  Fill(40, 60, 3);
  {
    Opened ds(files.name, MODE_EXCLUSIVE);
    ASSERT_EQ(ds.code, 0);
    for (int i : {5, 17, 33}) {
      std::string key = KeyOf(i) + "L";
      ASSERT_EQ(StoreKey(ds.block(), key, 3000), 0);
      expected[key] = RecordData(key, 3000);
    }
    Flush(ds.block());
  }
  int continuations = 0;
  for (uint32_t slot : UsedSlots(files)) {
    uint16_t segment = kor::Get16(reinterpret_cast<const uint8_t *>(
                                      Slot(files.Data(), slot, GROUP).data()) + 6);
    if (!kor::IsFirstSegment(segment)) ++continuations;
  }
  ASSERT_GE(continuations, 3) << "the long records should begin groups of their own";
  // The table is overwritten with zeros rather than cut off.
  std::string map = ReadFileBytes(files.Map());
  std::fill(map.begin() + kor::MAP_HEADER_SIZE, map.end(), '\0');
  WriteFileBytes(files.Map(), map);
  std::filesystem::remove(files.FirstKey());

  ASSERT_EQ(Fix(files.name), 0);
  ExpectSound();
}

TEST_F(RebuildTest, ModeOneLeavesNoFirstKeyFile) {
  CreateDataset(20);
  Fill(100, 100, 5);
  ASSERT_TRUE(FileExists(files.FirstKey()));
  ASSERT_EQ(Fix(files.name, 1), 0);
  EXPECT_FALSE(FileExists(files.FirstKey()));
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  ExpectSound();  // the search bisects over the groups themselves
  // Without one to delete, mode 1 rebuilds all the same.
  ASSERT_EQ(Fix(files.name, 1), 0);
  EXPECT_FALSE(FileExists(files.FirstKey()));
  // Any other mode makes it again.
  ASSERT_EQ(Fix(files.name, 7), 0);
  EXPECT_EQ(FileSize(files.FirstKey()),
            FileSize(files.Data()) / GROUP * ReadHeader(files.Map()).firstKeyRecordSize);
  ExpectSound();
}

class RebuildRefusalTest : public RebuildTest {
 protected:
  std::string map;
  std::string firstKeys;

  void SetUp() override {
    CreateDataset(5);
    Fill(30, 100, 9);
    ASSERT_GE(ReadHeader(files.Map()).groupCount, 3);
    map = ReadFileBytes(files.Map());
    firstKeys = ReadFileBytes(files.FirstKey());
  }

  void ExpectUntouched() {
    EXPECT_EQ(ReadFileBytes(files.Map()), map);
    EXPECT_EQ(ReadFileBytes(files.FirstKey()), firstKeys);
    EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  }
};

// Slot 2 made an empty group: an empty group among several, as a split or
// a removal that died between its writes leaves one. The rebuild drops it,
// moves the highest group down into its slot so that the live groups stay
// slots 1 .. groupCount, and counts only the records that are left.
TEST_F(RebuildRefusalTest, AnEmptyGroupAmongTheCountedOnesIsDropped) {
  const kor::MapHeader before = ReadHeader(files.Map());
  std::string data = ReadFileBytes(files.Data());
  const std::string lost = data.substr(GROUP, GROUP);
  data.replace(GROUP, GROUP, EmptyGroup(GROUP));
  WriteFileBytes(files.Data(), data);
  const int64_t length = FileSize(files.Data());
  EXPECT_EQ(Fix(files.name), 0);
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  const kor::MapHeader after = ReadHeader(files.Map());
  EXPECT_EQ(after.groupCount, before.groupCount - 1);
  EXPECT_EQ(after.groupCount + after.spareGroups, before.groupCount + before.spareGroups);
  EXPECT_EQ(FileSize(files.Data()), length);
  std::vector<uint32_t> table = ReadTable(files.Map());
  std::vector<uint32_t> live(table.begin(), table.begin() + after.groupCount);
  std::sort(live.begin(), live.end());
  for (uint32_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i], i + 1);
  uint32_t records = 0;
  for (size_t at = 4; kor::Get16(reinterpret_cast<const uint8_t *>(lost.data()) + at) != 0;
       at += kor::Get16(reinterpret_cast<const uint8_t *>(lost.data()) + at)) {
    ++records;
  }
  EXPECT_EQ(after.recordCount, before.recordCount - records);
  Str n(files.name), report;
  int16_t option = 0;
  ASSERT_EQ(KorVal(&n, &report, &option), 0);
  EXPECT_EQ(report.bytes(), "-EOF-,Groups Expected = " + std::to_string(after.groupCount) +
                                ",Groups Found    = " +
                                std::to_string(after.groupCount + after.spareGroups) + ",");
}

// A dataset whose data file the rebuild writes anew, a copy of its files
// to start each cut-off rebuild from, and the files one whole rebuild of
// it leaves.
class CutRebuildTest : public RebuildRefusalTest {
 protected:
  void SetUp() override {
    RebuildRefusalTest::SetUp();
    data = ReadFileBytes(files.Data());
    data.replace(GROUP, GROUP, EmptyGroup(GROUP));
    WriteFileBytes(files.Data(), data);
    std::filesystem::create_directories(damaged);
    Copy(Way::kToCopy);
  }

  enum class Way { kToCopy, kBack };
  void Copy(Way way) {
    for (const std::string &f : {files.Data(), files.Map(), files.FirstKey()}) {
      const std::string copy = damaged + "/" + std::filesystem::path(f).filename().string();
      std::filesystem::copy_file(way == Way::kToCopy ? f : copy, way == Way::kToCopy ? copy : f,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  void RebuildWhole() {
    ASSERT_EQ(Fix(files.name), 0);
    wholeData = ReadFileBytes(files.Data());
    wholeKeys = ReadFileBytes(files.FirstKey());
    wholeReport = Validation(files.name);
  }

  // A rebuild of the damaged files with that call failing: it fails, leaves
  // the dataset as it was when cut off before its commit, and the next
  // rebuild ends where a whole one does.
  void ExpectCutOffAndFinished(kor::plat::FaultKind kind, uint32_t nth, uint32_t error, bool beforeCommit) {
    Copy(Way::kBack);
    kor::plat::FaultArm(kind, nth, error);
    const int16_t cut = Fix(files.name);
    kor::plat::FaultDisarm();
    EXPECT_NE(cut, 0);
    if (beforeCommit) {
      EXPECT_TRUE(ReadFileBytes(files.Data()) == data);
      EXPECT_FALSE(HasTemporaryFiles(dir.path()));
    }
    ASSERT_EQ(Fix(files.name), 0);
    EXPECT_FALSE(HasTemporaryFiles(dir.path()));
    EXPECT_TRUE(ReadFileBytes(files.Data()) == wholeData);
    EXPECT_TRUE(ReadFileBytes(files.FirstKey()) == wholeKeys);
    EXPECT_EQ(Validation(files.name), wholeReport);
  }

  std::string data, wholeData, wholeKeys, wholeReport;
  const std::string damaged = dir.File("damaged");
};

// A rebuild cut off by a failed rename at any point of putting its new set
// in place: before the commit nothing of the dataset changed and nothing of
// the new set is left; after it, the next rebuild finishes the renames, and
// the dataset ends as one rebuild that was never cut off leaves it.
TEST_F(CutRebuildTest, ARebuildCutOffWhileRenamingIsFinishedByTheNext) {
  ASSERT_NO_FATAL_FAILURE(RebuildWhole());
  // The commit, then the data file, the first-key file and the map file.
  for (uint32_t failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE("rename " + std::to_string(failing) + " fails");
    ExpectCutOffAndFinished(kor::plat::FaultKind::kRename, failing, kor::plat::kErrAccessDenied, failing == 1);
  }
}

// SyncWrites=1 for as long as it lives, and the default again after.
struct SyncWritesOn {
  explicit SyncWritesOn(const TempDir &dir) {
    const std::string ini = dir.File("korbase.ini");
    WriteFileBytes(ini, "[Options]\nSyncWrites=1\n");
    setenv("KORBASE_INI", ini.c_str(), 1);
    kor::LoadJournalSettings();
  }
  ~SyncWritesOn() {
    unsetenv("KORBASE_INI");
    kor::LoadJournalSettings();
  }
};

// With SyncWrites the new files are flushed before the commit names them
// and the folder after the renames; a flush that fails stops the rebuild
// as a failed write does, and the next rebuild ends where the whole one
// would. Without SyncWrites nothing is flushed.
TEST_F(CutRebuildTest, WithSyncWritesAFailedFlushIsAFailureThatTheNextRebuildFinishes) {
  using kor::plat::FaultKind;
  kor::plat::FaultWatch();
  ASSERT_NO_FATAL_FAILURE(RebuildWhole());
  kor::plat::FaultDisarm();
  EXPECT_EQ(kor::plat::FaultCount(FaultKind::kFlush), 0u);
  EXPECT_EQ(kor::plat::FaultCount(FaultKind::kFlushFolder), 0u);

  SyncWritesOn sync(dir);
  Copy(Way::kBack);
  kor::plat::FaultWatch();
  ASSERT_EQ(Fix(files.name), 0);
  kor::plat::FaultDisarm();
  // The data, first-key and map files; the folder after the commit and
  // after the last rename.
  ASSERT_EQ(kor::plat::FaultCount(FaultKind::kFlush), 3u);
  ASSERT_EQ(kor::plat::FaultCount(FaultKind::kFlushFolder), 2u);
  EXPECT_TRUE(ReadFileBytes(files.Data()) == wholeData);
  struct Failing {
    FaultKind kind;
    uint32_t nth;
    bool beforeCommit;
  };
  for (const Failing &f : {Failing{FaultKind::kFlush, 1, true}, Failing{FaultKind::kFlush, 2, true},
                           Failing{FaultKind::kFlush, 3, true}, Failing{FaultKind::kFlushFolder, 1, false},
                           Failing{FaultKind::kFlushFolder, 2, false}}) {
    SCOPED_TRACE((f.kind == FaultKind::kFlush ? "file flush " : "folder flush ") + std::to_string(f.nth));
    ExpectCutOffAndFinished(f.kind, f.nth, kor::plat::kErrWriteFault, f.beforeCommit);
  }
}

void CancelRebuild(void *) {
  int16_t cancel = -1;
  KorFix(nullptr, &cancel);
}

TEST_F(RebuildRefusalTest, ACancelStopsTheRebuildAndChangesNothing) {
  // The pump before slot 2 dispatches the message.
  KorPostMessage(CancelRebuild, nullptr);
  EXPECT_EQ(Fix(files.name), KOR_INTERUPTED);
  ExpectUntouched();
  ASSERT_EQ(Fix(files.name), 0);
}

TEST_F(RebuildRefusalTest, AStaleCancelStopsOnlyTheNextRebuild) {
  int16_t cancel = -1;
  EXPECT_EQ(KorFix(nullptr, &cancel), 0);
  ExpectUntouched();
  EXPECT_EQ(Fix(files.name), KOR_INTERUPTED);
  ExpectUntouched();
  EXPECT_EQ(Fix(files.name), 0);
}

TEST_F(RebuildRefusalTest, RefusesBadArgumentsAndLeavesNoFileBehind) {
  const std::vector<std::string> names = FolderNames(dir.path());
  EXPECT_EQ(Fix(std::string(256, 'n')), KOR_BAD_PARAMETER_VALUE);
  Str n(files.name);
  EXPECT_EQ(KorFix(&n, nullptr), KOR_BAD_PARAMETER_VALUE);
  int16_t mode = 0;
  EXPECT_EQ(KorFix(nullptr, &mode), 99);
  EXPECT_EQ(Fix(dir.File("absent")), 99);
  ExpectUntouched();
  EXPECT_EQ(FolderNames(dir.path()), names);
}

// The rebuild names its files by the library's own rule, so any name that
// opens the set rebuilds it.
TEST_F(RebuildRefusalTest, NamesTheMapFileFromAnyNameOfTheSet) {
  struct Case {
    std::string name;
    int16_t code;
  } cases[] = {
      {files.name, 0},
      {files.name + ".krd", 0},
      {files.name + ".x", 0},
      {files.name + ".", 0},
      {files.name + ".krd.old", 99},  // names fix.krd.krm
  };
  for (const Case &c : cases) EXPECT_EQ(Fix(c.name), c.code) << c.name;
}

TEST(RebuildNames, AShortExtensionNamesTheSameFilesAsCreateMadeThem) {
  TempDir dir;
  std::string name = dir.File("CUST.DAT");
  ASSERT_EQ(Create(name, KEY_LENGTH, GROUP, 2, 0, "$"), 0);
  ASSERT_TRUE(FileExists(dir.File("CUST.DAm")));
  EXPECT_EQ(Fix(name), 0);
  EXPECT_FALSE(FileExists(dir.File("CUST.krm")));
  EXPECT_EQ(Fix(dir.File("CUST.DAX")), 0);  // same stem, same two letters
}

TEST(RebuildNames, ADotInAFolderNameIsNotAnExtension) {
  TempDir dir;
  for (const std::string &name : {dir.File("sub.dir/ds"), dir.File("sub.dir\\ds")}) {
    std::filesystem::create_directory(dir.File("sub.dir"));
    ASSERT_EQ(Create(name, KEY_LENGTH, GROUP, 2, 0, "$"), 0) << name;
    ASSERT_TRUE(FileExists(name + ".krm")) << name;
    EXPECT_EQ(Fix(name), 0) << name;
  }
}

// ---- Hand-made file sets ----------------------------------------------------

std::string Group(uint16_t segment, const std::string &key) {
  return MakeGroup(GROUP, {{segment, "\xFE" + key, "some data"}});
}

struct Layout {
  const char *what;
  uint16_t headerGroups;
  std::vector<std::string> slots;
  int16_t code;
  uint16_t groups;              // rebuilt groupCount
  std::vector<uint32_t> table;  // rebuilt table
};
void PrintTo(const Layout &l, std::ostream *os) { *os << l.what; }

class RebuildLayoutTest : public ::testing::TestWithParam<Layout> {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("hand")};
};

TEST_P(RebuildLayoutTest, PlacesEverySlot) {
  const Layout &l = GetParam();
  uint16_t slots = static_cast<uint16_t>(l.slots.size());
  kor::MapHeader header = MakeHeader(GROUP, l.headerGroups, 0, KEY_LENGTH, "$");
  header.spareGroups = static_cast<uint16_t>(slots - std::min(slots, l.headerGroups));
  WriteFileSet(files, header, std::vector<uint32_t>(slots, 0), l.slots);
  std::string map = ReadFileBytes(files.Map());
  ASSERT_EQ(Fix(files.name), l.code) << l.what;
  if (l.code != 0) {
    EXPECT_EQ(ReadFileBytes(files.Map()), map);
    EXPECT_FALSE(FileExists(files.FirstKey()));
    return;
  }
  kor::MapHeader after = ReadHeader(files.Map());
  EXPECT_EQ(after.groupCount, l.groups) << l.what;
  EXPECT_EQ(after.spareGroups, slots - l.groups) << l.what;
  EXPECT_EQ(ReadTable(files.Map()), l.table) << l.what;
  EXPECT_EQ(std::string(after.signature, 8), std::string("KORBS20\0", 8));
}

const std::string STALE = Group(0xFFFF, "delta");

INSTANTIATE_TEST_SUITE_P(
    Slots, RebuildLayoutTest,
    ::testing::Values(
        Layout{"first keys ignore case; pieces of one record in order", 5,
               {Group(1, "mango"), Group(0xFFFF, "Apple"), Group(0xFFFD, "MANGO"),
                Group(2, "mango"), Group(0xFFFF, "banana"), EmptyGroup(GROUP)},
               0, 5, {2, 5, 1, 4, 3, 6}},
        Layout{"a trusted count leaves a stale copy among the spares", 2,
               {Group(0xFFFF, "zulu"), STALE, STALE, EmptyGroup(GROUP)},
               0, 2, {2, 1, 3, 4}},
        Layout{"without a count a stale copy ends the live run", 0,
               {Group(0xFFFF, "zulu"), STALE, STALE, EmptyGroup(GROUP)},
               0, 2, {2, 1, 3, 4}},
        Layout{"the only group emptied below a stale copy", 1,
               {EmptyGroup(GROUP), STALE, EmptyGroup(GROUP)}, 0, 1, {1, 2, 3}},
        Layout{"every slot empty", 0,
               {EmptyGroup(GROUP), EmptyGroup(GROUP), EmptyGroup(GROUP)}, 0, 1, {1, 2, 3}},
        Layout{"a count beyond the data file", 9,
               {Group(0xFFFF, "b"), Group(0xFFFF, "a"), EmptyGroup(GROUP)}, 0, 2, {2, 1, 3}},
        Layout{"a used slot after an empty one, without a count", 0,
               {Group(0xFFFF, "a"), EmptyGroup(GROUP), Group(0xFFFF, "b")}, 4, 0, {}},
        Layout{"an empty group among the counted ones is dropped, the group above moved down", 3,
               {Group(0xFFFF, "b"), EmptyGroup(GROUP), Group(0xFFFF, "a")}, 0, 2, {1, 2, 3}}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// ---- Mending what a writer cut off inside a split or a removal leaves ---------

// A group of whole records under the given keys (data records, prefix 0xFE).
std::string Records(const std::vector<std::string> &keys) {
  std::vector<HandEntry> entries;
  for (const std::string &k : keys) entries.push_back({0xFFFF, "\xFE" + k, "data of " + k});
  return MakeGroup(GROUP, entries);
}

std::string Piece(uint16_t segment, const std::string &key) {
  return MakeGroup(GROUP, {{segment, "\xFE" + key, "piece"}});
}

struct MendCase {
  const char *what;
  uint16_t headerGroups;
  std::vector<std::string> slots;
  uint16_t groups;                // rebuilt groupCount
  std::vector<std::string> after;  // the data file's slots after the rebuild
  uint32_t records;               // rebuilt recordCount (99 when it is left)
  bool clean = true;              // KorVal reports nothing afterwards
};
void PrintTo(const MendCase &c, std::ostream *os) { *os << c.what; }

class RebuildMendTest : public ::testing::TestWithParam<MendCase> {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("mend")};
};

// The rebuilt set: the live groups in slots 1 .. groupCount and named once
// each in key order, the counts taken from the entries, and a first-key
// file that matches (KorVal compares every record with its group).
TEST_P(RebuildMendTest, LeavesOnlyLiveGroupsInSlotsOneToCount) {
  const MendCase &c = GetParam();
  const uint16_t slots = static_cast<uint16_t>(c.slots.size());
  kor::MapHeader header = MakeHeader(GROUP, c.headerGroups, 0, KEY_LENGTH, "$");
  header.spareGroups = static_cast<uint16_t>(slots - c.headerGroups);
  header.recordCount = 99;
  header.userRecordCount = 99;
  std::vector<uint32_t> table(slots, 0);
  for (uint32_t i = 0; i < c.headerGroups; ++i) table[i] = i + 1;
  WriteFileSet(files, header, table, c.slots);

  ASSERT_EQ(Fix(files.name), 0) << c.what;
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  kor::MapHeader h = ReadHeader(files.Map());
  EXPECT_EQ(h.groupCount, c.groups);
  EXPECT_EQ(h.groupCount + h.spareGroups, slots);
  EXPECT_EQ(h.recordCount, c.records);
  EXPECT_EQ(h.userRecordCount, c.records);
  std::string data;
  for (const std::string &g : c.after) data += g;
  EXPECT_TRUE(ReadFileBytes(files.Data()) == data) << "the data file's slots differ";
  std::vector<uint32_t> rebuilt = ReadTable(files.Map());
  ASSERT_EQ(rebuilt.size(), slots);
  std::vector<uint32_t> live(rebuilt.begin(), rebuilt.begin() + h.groupCount);
  std::sort(live.begin(), live.end());
  for (uint32_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i], i + 1);
  if (c.clean) {
    EXPECT_EQ(Validation(files.name), "-EOF-,Groups Expected = " + std::to_string(h.groupCount) +
                                          ",Groups Found    = " + std::to_string(slots) + ",");
  }
}

const std::string ABCD = Records({"a", "b", "c", "d"});

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildMendTest,
    ::testing::Values(
        MendCase{"a removal cut off before its table: the highest group in two slots", 3,
                 {Records({"a"}), Records({"c"}), Records({"c"})}, 2,
                 {Records({"a"}), Records({"c"}), Records({"c"})}, 2},
        MendCase{"a split cut off before the shortened group: the tail in both groups", 2,
                 {ABCD, Records({"c", "d"})}, 1, {ABCD, Records({"c", "d"})}, 4},
        MendCase{"a front split cut off: the whole group in both", 2, {ABCD, ABCD}, 1, {ABCD, ABCD}, 4},
        MendCase{"the repeated tail begins a group in a lower slot", 2,
                 {Records({"c", "d", "e"}), ABCD}, 2, {ABCD, Records({"e"})}, 5},
        MendCase{"an empty group among several: the group above moves down", 3,
                 {Records({"b"}), EmptyGroup(GROUP), Records({"a"})}, 2,
                 {Records({"a"}), Records({"b"}), EmptyGroup(GROUP)}, 2},
        MendCase{"an empty group in the highest live slot", 3,
                 {Records({"a"}), Records({"b"}), EmptyGroup(GROUP), EmptyGroup(GROUP)}, 2,
                 {Records({"a"}), Records({"b"}), EmptyGroup(GROUP), EmptyGroup(GROUP)}, 2},
        // The dropped group's slot becomes a spare and keeps its bytes.
        MendCase{"pieces whose first piece is gone", 2, {Records({"a"}), Piece(0xFFFE, "k")}, 1,
                 {Records({"a"}), Piece(0xFFFE, "k")}, 1},
        MendCase{"a record whose last piece is gone", 2,
                 {MakeGroup(GROUP, {{0xFFFF, "\xFE" "a", "data of a"}, {1, "\xFE" "k", "piece"}}),
                  Piece(2, "k")},
                 1, {Records({"a"}), EmptyGroup(GROUP)}, 1},
        MendCase{"a record of pieces over two groups stays whole", 2,
                 {MakeGroup(GROUP, {{0xFFFF, "\xFE" "a", "data of a"}, {1, "\xFE" "k", "piece"}}),
                  Piece(0xFFFE, "k")},
                 2,
                 {MakeGroup(GROUP, {{0xFFFF, "\xFE" "a", "data of a"}, {1, "\xFE" "k", "piece"}}),
                  Piece(0xFFFE, "k")},
                 2},
        MendCase{"a key that starts a longer one is not a repeat", 2,
                 {Records({"ab"}), Records({"abc"})}, 2, {Records({"ab"}), Records({"abc"})}, 2},
        MendCase{"every counted group empty: one empty group is left", 2,
                 {EmptyGroup(GROUP), EmptyGroup(GROUP)}, 1, {EmptyGroup(GROUP), EmptyGroup(GROUP)}, 0}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// The code of a rebuild whose result fails its own check.
constexpr int16_t UNSOUND_RESULT = 90;

// A group that fails the check cannot be taken apart, and a result that
// keeps it would not pass validation: the rebuild refuses and leaves every
// file as it was.
TEST(RebuildDamagedGroup, IsRefusedAndNothingChanges) {
  TempDir dir;
  DatasetFiles files{dir.File("mend")};
  WriteFileSet(files, MakeHeader(GROUP, 2, 0, KEY_LENGTH, "$"), {1, 2},
               {Records({"a"}), Records({"b"}).replace(2, 1, "\x30")});
  const std::string data = ReadFileBytes(files.Data()), map = ReadFileBytes(files.Map());
  const std::string firstKeys = ReadFileBytes(files.FirstKey());
  EXPECT_EQ(Fix(files.name), UNSOUND_RESULT);
  EXPECT_TRUE(ReadFileBytes(files.Data()) == data);
  EXPECT_TRUE(ReadFileBytes(files.Map()) == map);
  EXPECT_TRUE(ReadFileBytes(files.FirstKey()) == firstKeys);
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

TEST(RebuildFirstKeys, RecordsHoldTheSegmentAndTheKeyCutToFit) {
  TempDir dir;
  DatasetFiles files{dir.File("keys")};
  std::string longKey = "\xFE" "abcdefghijklmnopqrst";  // longer than a record holds
  std::vector<std::string> slots = {MakeGroup(GROUP, {{1, longKey, "x"}}),
                                    MakeGroup(GROUP, {{0xFFFE, longKey, "y"}, {0xFFFF, "\xFEz", ""}}),
                                    EmptyGroup(GROUP)};
  WriteFileSet(files, MakeHeader(GROUP, 2, 1, KEY_LENGTH, "$"), {0, 0, 0}, slots);
  ASSERT_EQ(Fix(files.name), 0);
  std::string records = ReadFileBytes(files.FirstKey());
  ASSERT_EQ(records.size(), 3u * RECORD_SIZE);
  std::string cut = longKey.substr(0, RECORD_SIZE - 3);
  EXPECT_EQ(records.substr(0, RECORD_SIZE), std::string("\x01\x00", 2) + cut + '\0');
  EXPECT_EQ(records.substr(RECORD_SIZE, RECORD_SIZE), std::string("\xFE\xFF", 2) + cut + '\0');
  EXPECT_EQ(records.substr(2 * RECORD_SIZE), std::string(RECORD_SIZE, '\0'));
  EXPECT_EQ(ReadTable(files.Map()), (std::vector<uint32_t>{1, 2, 3}));
}

// More than 16383 slots: the table's byte count does not fit 16 bits, and
// the whole table is written all the same.
TEST(RebuildLargeTable, WritesEveryEntry) {
  TempDir dir;
  DatasetFiles files{dir.File("large")};
  const uint32_t slots = 17000;
  WriteFileSet(files, MakeHeader(GROUP, 1, 0, KEY_LENGTH, "$"), {1},
               {Group(0xFFFF, "only")});
  std::filesystem::resize_file(files.Data(), static_cast<uintmax_t>(slots) * GROUP);
  ASSERT_EQ(Fix(files.name), 0);
  EXPECT_EQ(FileSize(files.Map()), static_cast<int64_t>(kor::MAP_HEADER_SIZE) + 4 * slots);
  std::vector<uint32_t> table = ReadTable(files.Map());
  ASSERT_EQ(table.size(), slots);
  EXPECT_EQ(table.front(), 1u);
  EXPECT_EQ(table.back(), slots);
  kor::MapHeader h = ReadHeader(files.Map());
  EXPECT_EQ(h.groupCount, 1);
  EXPECT_EQ(h.spareGroups, slots - 1);
  EXPECT_EQ(FileSize(files.FirstKey()), static_cast<int64_t>(slots) * RECORD_SIZE);
}

// ---- Entries laid afresh ----------------------------------------------------------

std::string PackedFields(const std::vector<std::string> &fields) {
  std::string out;
  for (const std::string &f : fields) out += std::string{static_cast<char>(f.size()), '\0'} + f;
  return out;
}

// The records of a dataset through a fresh open, and the entries of key 1 in
// its walk: "value/primary".
std::vector<std::string> WalkOf(const std::string &name, int16_t keyNumber) {
  Str n(name);
  KorHandle handle = 0;
  int16_t cache = 0, mode = MODE_READ;
  std::vector<std::string> walked;
  if (KorOpen(&n, &cache, &mode, &handle) != KOR_OK) return {"open fails"};
  int16_t k = keyNumber;
  for (int16_t code = KorBOF(&handle, &k); code == KOR_OK;) {
    Str value, found, primary, record;
    int16_t options = GET_NEXT | RETURN_KEYS;
    code = KorGet(&handle, &k, &options, &value, &found, &primary, &record);
    if (code == KOR_OK) walked.push_back(keyNumber == 0 ? found.bytes() : found.bytes() + "/" + primary.bytes());
    else if (code != KOR_NOT_FOUND) walked.push_back("code " + std::to_string(code));
  }
  KorClose(&handle);
  return walked;
}

struct RelayCase {
  const char *what;
  std::vector<std::vector<HandEntry>> groups;  // in table order
  std::vector<std::string> records;            // the primary key's walk afterwards
  std::vector<std::string> secondary;          // key 1's walk afterwards
};
void PrintTo(const RelayCase &c, std::ostream *os) { *os << c.what; }

class RebuildRelayTest : public ::testing::TestWithParam<RelayCase> {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("relay")};

  // The case's groups in slots 1 .. n in table order, and an empty spare.
  void WriteCase(const RelayCase &c) {
    kor::MapHeader header = MakeHeader(GROUP, static_cast<uint16_t>(c.groups.size()), 1, KEY_LENGTH, "X10$,$");
    header.firstKeyRecordSize = KEY_LENGTH + 3 + 12;  // as create raises it for the secondary key
    std::vector<std::string> slots;
    std::vector<uint32_t> table;
    for (const auto &g : c.groups) {
      slots.push_back(MakeGroup(GROUP, g));
      table.push_back(static_cast<uint32_t>(slots.size()));
    }
    slots.push_back(EmptyGroup(GROUP));
    table.push_back(0);
    WriteFileSet(files, header, table, slots);
  }
};

HandEntry Rec(const std::string &key, const std::string &value) {
  return {0xFFFF, "\xFE" + key, PackedFields({value, "data of " + key})};
}
HandEntry Sec(const std::string &value, const std::string &key) {
  return {0xFFFF, "\x61" + value + "\x01" + key, ""};
}

// Entries that do not rise from group to group, and secondary entries that
// disagree with the records: the groups are laid afresh with the entries in
// key order (the later version of a key kept) and every secondary entry
// made anew from the records, so that the result validates clean and each
// key's walk is exactly that of the records.
TEST_P(RebuildRelayTest, LeavesEntriesInOrderAndSecondaryEntriesThoseOfTheRecords) {
  const RelayCase &c = GetParam();
  WriteCase(c);
  ASSERT_EQ(Fix(files.name), 0) << c.what;
  const kor::MapHeader after = ReadHeader(files.Map());
  EXPECT_EQ(Validation(files.name), "-EOF-,Groups Expected = " + std::to_string(after.groupCount) +
                                        ",Groups Found    = " +
                                        std::to_string(after.groupCount + after.spareGroups) + ",");
  EXPECT_EQ(WalkOf(files.name, 0), c.records);
  EXPECT_EQ(WalkOf(files.name, 1), c.secondary);
  EXPECT_EQ(after.userRecordCount, c.records.size());
  EXPECT_EQ(after.recordCount, c.records.size() + c.secondary.size());
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

// Laying the entries afresh takes memory at every step (the entry list, the
// key lists as they grow, the packed groups, the grown slot tables): an
// allocation that fails at any of them gives a code and leaves the map file
// and no new set behind (the sanitizer build watches for leaks), and the
// next rebuild then succeeds.
TEST_P(RebuildRelayTest, AnyAllocationThatFailsLeavesTheDatasetToTheNextRebuild) {
  const RelayCase &c = GetParam();
  WriteCase(c);
  const std::string map = ReadFileBytes(files.Map());
  kor::plat::FaultWatch();
  ASSERT_EQ(Fix(files.name), 0) << c.what;
  const uint32_t allocations = kor::plat::FaultCount(kor::plat::FaultKind::kAlloc);
  kor::plat::FaultDisarm();
  ASSERT_GT(allocations, 10u);
  for (uint32_t n = 1; n <= allocations; ++n) {
    WriteCase(c);
    kor::plat::FaultArm(kor::plat::FaultKind::kAlloc, n, kor::plat::kErrNotEnoughMemory);
    const int16_t code = Fix(files.name);
    kor::plat::FaultDisarm();
    if (code != 0) {
      EXPECT_EQ(ReadFileBytes(files.Map()), map) << "allocation " << n << ", code " << code;
    }
    EXPECT_FALSE(HasTemporaryFiles(dir.path())) << "allocation " << n;
    ASSERT_EQ(Fix(files.name), 0) << "allocation " << n << ", code " << code;
    EXPECT_EQ(WalkOf(files.name, 1), c.secondary) << "allocation " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildRelayTest,
    ::testing::Values(
        RelayCase{"secondary entries that name no record, disagree with theirs, or are missing",
                  {{Sec("old", "gone"), Sec("red", "a"), Sec("zzz", "b"), Rec("a", "red"), Rec("b", "blue"),
                    Rec("c", "green")}},
                  {"a", "b", "c"},
                  {"blue/b", "green/c", "red/a"}},
        RelayCase{"a group whose entries lie among those of the group before",
                  {{Sec("blue", "b"), Rec("a", "red"), Rec("c", "green")}, {Sec("green", "c"), Rec("b", "blue")}},
                  {"a", "b", "c"},
                  {"blue/b", "green/c", "red/a"}},
        RelayCase{"two versions of a record apart: the later one stays",
                  {{Rec("a", "red"), Rec("k", "old"), Rec("m", "grey")}, {Rec("b", "blue"), Rec("k", "new")}},
                  {"a", "b", "k", "m"},
                  {"blue/b", "grey/m", "new/k", "red/a"}}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

struct BadSet {
  const char *what;
  std::function<void(const DatasetFiles &)> damage;
  int16_t code;
};
void PrintTo(const BadSet &b, std::ostream *os) { *os << b.what; }

void ChangeHeader(const DatasetFiles &f, void (*change)(kor::MapHeader &)) {
  kor::MapHeader h = ReadHeader(f.Map());
  change(h);
  WriteHeader(f.Map(), h);
}

class RebuildDamagedTest : public ::testing::TestWithParam<BadSet> {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("bad")};
};

// Damaged and foreign file sets give a code, never a crash or a read past a
// buffer; a refused rebuild leaves the map file as it was.
TEST_P(RebuildDamagedTest, GivesACode) {
  WriteFileSet(files, MakeHeader(GROUP, 2, 1, KEY_LENGTH, "$"), {2, 1, 0},
               {Group(0xFFFF, "b"), Group(0xFFFF, "a"), EmptyGroup(GROUP)});
  GetParam().damage(files);
  std::string map = FileExists(files.Map()) ? ReadFileBytes(files.Map()) : "";
  EXPECT_EQ(Fix(files.name), GetParam().code) << GetParam().what;
  if (GetParam().code != 0 && !map.empty()) {
    EXPECT_EQ(ReadFileBytes(files.Map()), map);
  }
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RebuildDamagedTest,
    ::testing::Values(
        BadSet{"map file missing", [](const DatasetFiles &f) { std::filesystem::remove(f.Map()); },
               99},
        BadSet{"map file shorter than its header",
               [](const DatasetFiles &f) { std::filesystem::resize_file(f.Map(), 1067); },
               KOR_BAD_FILE},
        BadSet{"map file of 0 bytes",
               [](const DatasetFiles &f) { std::filesystem::resize_file(f.Map(), 0); },
               KOR_BAD_FILE},
        BadSet{"group size 0",
               [](const DatasetFiles &f) {
                 ChangeHeader(f, [](kor::MapHeader &h) { h.groupSize = 0; });
               },
               KOR_BAD_FILE},
        BadSet{"group size 65535",
               [](const DatasetFiles &f) {
                 ChangeHeader(f, [](kor::MapHeader &h) { h.groupSize = 65535; });
               },
               KOR_BAD_FILE},
        BadSet{"group size 1000",
               [](const DatasetFiles &f) {
                 ChangeHeader(f, [](kor::MapHeader &h) { h.groupSize = 1000; });
               },
               KOR_BAD_FILE},
        BadSet{"first-key record size 0",
               [](const DatasetFiles &f) {
                 ChangeHeader(f, [](kor::MapHeader &h) { h.firstKeyRecordSize = 0; });
               },
               KOR_BAD_FILE},
        BadSet{"first-key record size 5000",
               [](const DatasetFiles &f) {
                 ChangeHeader(f, [](kor::MapHeader &h) { h.firstKeyRecordSize = 5000; });
               },
               KOR_BAD_FILE},
        BadSet{"data file missing", [](const DatasetFiles &f) { std::filesystem::remove(f.Data()); },
               97},
        BadSet{"data file of 0 bytes",
               [](const DatasetFiles &f) { std::filesystem::resize_file(f.Data(), 0); }, 2},
        BadSet{"data file shorter than a group",
               [](const DatasetFiles &f) { std::filesystem::resize_file(f.Data(), 1000); }, 2},
        BadSet{"a first entry claiming the longest key and length",
               [](const DatasetFiles &f) {
                 std::string data = ReadFileBytes(f.Data());
                 data[4] = '\xFF';
                 data[5] = '\xFF';
                 data[8] = '\xFF';
                 WriteFileBytes(f.Data(), data);
               },
               UNSOUND_RESULT},
        BadSet{"slots of 0xFF bytes",
               [](const DatasetFiles &f) { WriteFileBytes(f.Data(), std::string(3 * GROUP, '\xFF')); },
               UNSOUND_RESULT},
        BadSet{"group count 65535",
               [](const DatasetFiles &f) {
                 ChangeHeader(f, [](kor::MapHeader &h) { h.groupCount = 65535; });
               },
               0},
        BadSet{"a foreign signature",
               [](const DatasetFiles &f) {
                 ChangeHeader(f, [](kor::MapHeader &h) { std::memcpy(h.signature, "ZZZZZZZZ", 8); });
               },
               0}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace kortest

// KorVal: the walk over every slot and its report.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maint_fixture.h"

namespace kortest {
namespace {

// Slot size in bytes for the datasets most of these tests make. Slots count from 1, so slot n
// starts at (n - 1) * 1024 in the data file, and the offsets written into the damage cases below
// hold for this size only.
constexpr uint16_t GROUP = 1024;

// Runs KorVal on its own copy of the option, so whatever KorVal may write there is lost and each
// call starts from the value passed in. With the default 0 it walks the dataset; the cancel tests
// pass -1 to KorVal directly.
int16_t Validate(const std::string &name, KorStr *report, int16_t option = 0) {
  Str n(name);
  return KorVal(&n, report, &option);
}

// Builds the item that a slot failing its own check must give. Reports are compared byte for byte,
// so the padding and the closing comma count. Slot 2 gives Offset 1 * 1024 = 1024, and Length is
// the slot size, not the damaged usedBytes. The cast to long comes before the product so that the
// value fits the %ld in the format.
std::string CheckItem(int slot, int status) {
  char item[128];
  std::snprintf(item, sizeof item, "  Pgroup = %5d  Length = %5d, Offset = %9ld  Status = %d,",
                slot, GROUP, static_cast<long>(slot - 1) * GROUP, status);
  return item;
}

// The closing counts. The first is the number of live groups in the header; the second is the
// number of slots the walk went through, spares included, which is why a healthy dataset of 3
// groups and 2 spares gives 3 and 5.
std::string Summary(int expected, int found) {
  return "Groups Expected = " + std::to_string(expected) + ",Groups Found    = " +
         std::to_string(found) + ",";
}

// A dataset of 3 groups (20 records stored in key order fill two groups and
// start a third) and 2 spare slots.
class ValidateTest : public ::testing::Test {
 protected:
  // Must stay above files, whose initializer calls dir.File: members are initialized in the order
  // of their declaration.
  TempDir dir;
  DatasetFiles files{dir.File("val")};

  void SetUp() override {
    ASSERT_EQ(Create(files.name, 10, GROUP, 5, 0, "$"), 0);
    Opened ds(files.name, MODE_EXCLUSIVE);
    ASSERT_EQ(ds.code, 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(StoreKey(ds.block(), KeyOf(i), 100), 0);
    Flush(ds.block());
    // The dataset is closed before the checks below read the map and data files directly, and
    // every test then starts from files with no open handle on them.
    ASSERT_EQ(ds.Close(), 0);
    kor::MapHeader h = ReadHeader(files.Map());
    // These three checks pin the layout on which the tests rest: Summary(3, 5) needs 3 live groups
    // and 3 + 2 = 5 slots, or 5120 bytes of data. If a change to the store path splits groups
    // differently, setup fails here and not in each test.
    ASSERT_EQ(h.groupCount, 3);
    ASSERT_EQ(h.spareGroups, 2);
    ASSERT_EQ(FileSize(files.Data()), 5 * GROUP);
  }

  // Replaces bytes of a slot in the data file.
  void Patch(int slot, size_t offset, const std::string &bytes) {
    // Reads the whole file, overwrites in memory and writes it back. Slot 2 with offset 2 is byte
    // 1 * 1024 + 2 = 1026. The file keeps its length as long as the new bytes end inside it; a
    // replacement that ran past the end would make it longer.
    std::string data = ReadFileBytes(files.Data());
    data.replace(static_cast<size_t>(slot - 1) * GROUP + offset, bytes.size(), bytes);
    WriteFileBytes(files.Data(), data);
  }
};

TEST_F(ValidateTest, AHealthyDatasetReportsOnlyTheEndAndTheCounts) {
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(), "-EOF-," + Summary(3, 5));
}

TEST_F(ValidateTest, ACutLastSlotIsAReadError) {
  // Leaves 5020 bytes, so slot 5, which starts at 4096, has only 924 of its 1024. The short slot
  // gives a read error in the report while KorVal still returns 0, and it is still counted among
  // the five found.
  std::filesystem::resize_file(files.Data(), 5 * GROUP - 100);
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(), "Group 5 read error,-EOF-," + Summary(3, 5));
}

struct Damage {
  const char *what;
  size_t offset;  // in slot 2
  // The cases build this with an explicit length, because several hold a zero byte at which a
  // plain C string would end.
  std::string bytes;
  int status;
};
// GoogleTest finds this by the argument's type and prints the label in place of the raw bytes of
// the struct.
void PrintTo(const Damage &d, std::ostream *os) { *os << d.what; }

// Slot 2 holds nine entries of 111 bytes: the first at offset 4, the
// terminator at 1003, usedBytes 1009.
class DamagedGroupTest : public ValidateTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedGroupTest, IsReportedWithItsSlotOffsetAndStatus) {
  const Damage &d = GetParam();
  Patch(2, d.offset, d.bytes);
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  // The exact match also proves what is absent: the other four slots give nothing, and a live
  // group that failed its own check adds no second item between "-EOF-," and the counts.
  EXPECT_EQ(report.bytes(), CheckItem(2, d.status) + "-EOF-," + Summary(3, 5)) << d.what;
}

// Numbers are stored low byte first. F3 03 is 1011, two above the true 1009; 0A 00 is 10. The
// second entry starts at 4 + 111 = 115. FC 01 is 508, already too long though below 512, while F0
// 01 is 496 and passes as a length; at 4 + 8 * 111 = 892 it would end at 1388, past 1024, hence
// status 3 and not 1. The key length is the byte at offset 4 of an entry. Tests are named by index
// because the labels hold spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Checks, DamagedGroupTest,
    ::testing::Values(
        Damage{"usedBytes two too many", 2, std::string("\xF3\x03", 2), 5},
        Damage{"usedBytes below the entries", 2, std::string("\x0A\x00", 2), 5},
        Damage{"an entry length below 6", 4 + 111, std::string("\x05\x00", 2), 1},
        Damage{"an entry longer than half a group", 4, std::string("\xFC\x01", 2), 1},
        Damage{"a key length of 0", 4 + 2 * 111 + 4, std::string("\x00", 1), 2},
        Damage{"the last entry running past the group", 4 + 8 * 111,
               std::string("\xF0\x01", 2), 3}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

TEST_F(ValidateTest, AStaleCancelStopsTheNextValidationAfterItsFirstSlot) {
  Str report("untouched");
  int16_t cancel = -1;
  Str n(files.name);
  // An option of -1 asks for a cancel and validates nothing: it returns 0 and leaves the report as
  // it was. With no walk under way the request stays pending and hits the next one.
  EXPECT_EQ(KorVal(&n, &report, &cancel), 0);
  EXPECT_EQ(report.bytes(), "untouched");
  ASSERT_EQ(Validate(files.name, &report), 0);
  // A cancelled walk still returns 0. It can be told from a full one by the missing "-EOF-" and by
  // the found count, here 1 of 5 slots.
  EXPECT_EQ(report.bytes(), Summary(3, 1));
  // That validation cleared the flag.
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(), "-EOF-," + Summary(3, 5));
}

void CancelValidation(void *) {
  int16_t cancel = -1;
  // A cancel needs neither a name nor a report, so both may be null here; with option 0 either
  // null is an error.
  KorVal(nullptr, nullptr, &cancel);
}

TEST_F(ValidateTest, APostedCancelStopsARunningValidation) {
  // The pump runs before slot 1 and dispatches the message; the walk stops
  // once that slot is read.
  KorPostMessage(CancelValidation, nullptr);
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(), Summary(3, 1));
  // The message was dispatched once and its cancel used up, so the second walk runs to the end.
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(), "-EOF-," + Summary(3, 5));
}

TEST_F(ValidateTest, LeavesTheReportAloneWhenItFails) {
  Str report("before");
  EXPECT_EQ(Validate(dir.File("absent"), &report), KOR_DOS_ERROR);
  EXPECT_EQ(report.bytes(), "before");
  // One byte over the longest name accepted. The length is refused as a bad parameter, whereas a
  // name of legal length that leads to no dataset gives KOR_DOS_ERROR.
  std::string tooLong(256, 'n');
  EXPECT_EQ(Validate(tooLong, &report), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(report.bytes(), "before");
  // A name of 255 bytes is a name like any other (here of no dataset).
  EXPECT_EQ(Validate(dir.File(std::string(255 - dir.path().size() - 1, 'n')), &report),
            KOR_DOS_ERROR);
  Str n(files.name);
  int16_t option = 0;
  // The two null arguments give different codes: no report is a bad parameter, no name is treated
  // like a dataset that cannot be opened.
  EXPECT_EQ(KorVal(&n, nullptr, &option), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorVal(nullptr, &report, &option), KOR_DOS_ERROR);
  EXPECT_EQ(report.bytes(), "before");
}

TEST_F(ValidateTest, RunsBesideAReaderOfThisProcess) {
  Opened reader(files.name, MODE_READ);
  ASSERT_EQ(reader.code, 0);
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(), "-EOF-," + Summary(3, 5));
  KorDatasetInfo info{};
  EXPECT_EQ(KorInfo(&reader.handle, &info), 0);  // the reader's handle is untouched
  // KorInfo hands back the definitions as a string that the caller must free.
  KorStrFree(info.definitions);
}

// The validation's read-only open shares the dataset only with readers: a
// writer in another process keeps it out.
TEST_F(ValidateTest, IsRefusedWhileAnotherProcessWrites) {
  // The child sends the code of its open through ready; the parent lets it go by closing release.
  // Both pipes are made before the fork so that both processes hold them.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    // The child must drop its own copy of the write end. While any copy is open, the read on
    // release never sees end of file and the child would wait for ever.
    close(release[1]);
    Opened writer(files.name, MODE_EXCLUSIVE);
    char code = static_cast<char>(writer.code);
    // The child leaves through _exit, so it does not run the exit handlers or flush the output
    // buffers it inherited from the test program.
    if (write(ready[1], &code, 1) != 1) _exit(1);
    char c;
    // Blocks until the parent closes its end. End of file returns 0, so only a real error is below
    // 0.
    if (read(release[0], &c, 1) < 0) _exit(1);
    // Closed by hand because _exit runs no destructors.
    writer.Close();
    _exit(0);
  }
  // Without this, a child that died before writing would leave the parent blocked in the read
  // below; with it the read returns 0 and the assertion fails.
  close(ready[1]);
  close(release[0]);
  char code = -1;
  ASSERT_EQ(read(ready[0], &code, 1), 1);
  ASSERT_EQ(code, 0);
  Str report("before");
  EXPECT_EQ(Validate(files.name, &report), KOR_ACCESS_DENIED);
  EXPECT_EQ(report.bytes(), "before");
  // The close itself is the signal; no byte is sent.
  close(release[1]);
  int status = 0;
  // Waiting for the exit makes sure the writer has closed the dataset before the last validation,
  // which must now succeed.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(), "-EOF-," + Summary(3, 5));
}

// ---- Hand-made file sets ----------------------------------------------------

class ValidateFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("hand")};
};

// A data file of 3000 slots that all fail the check: the report keeps whole
// items up to its 64-kilobyte limit, then says that it was cut, and still
// ends with both counts, the slots walked after the cut included.
TEST_F(ValidateFilesTest, AFullReportIsCutAndSaysSo) {
  const int slots = 3000;
  std::string bad = EmptyGroup(GROUP);
  // Bytes 2 and 3 of a slot hold usedBytes. The false value makes the slot fail with status 5.
  kor::Put16(reinterpret_cast<uint8_t *>(bad.data()) + 2, 20);  // usedBytes off
  std::vector<std::string> data(slots, bad);
  // Slot 1 is the one live group and stays sound, so the first item expected is that of slot 2.
  data[0] = EmptyGroup(GROUP);
  WriteFileSet(files, MakeHeader(GROUP, 1, 0, 10, "$"), {1}, data);
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  std::string text = report.bytes();
  EXPECT_LE(text.size(), 65536u);
  std::string tail = "-TRUNCATED-," + Summary(1, slots);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::string items = text.substr(0, text.size() - tail.size());
  std::string expected;
  // Builds items from slot 2 on until they are at least as long as the reported part, then
  // compares only that length, so the test need not fix how many items fit.
  for (int slot = 2; expected.size() < items.size(); ++slot) expected += CheckItem(slot, 5);
  EXPECT_EQ(items, expected.substr(0, items.size()));
  // The field widths cover slot 3000 and its offset 3070976, so every item is 65 bytes and a
  // remainder means a partial one.
  EXPECT_EQ(items.size() % CheckItem(2, 5).size(), 0u) << "an item was cut";
  // The tail takes 55 of the 65536 bytes, which leaves room for 1007 items, or 65455 bytes. The
  // bound lets 1006 pass and fails 1005.
  EXPECT_GT(items.size(), 65536u - 200) << "the report stopped early";
}

// The walk ends at once; the one live group the table names is not there.
TEST_F(ValidateFilesTest, AnEmptyDataFileEndsAtOnceAndItsGroupIsMissing) {
  WriteFileSet(files, MakeHeader(GROUP, 1, 0, 10, "$"), {1}, {});
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(),
            "-EOF-,  Lgroup =     1  Pgroup =     1  Slot beyond the data file," + Summary(1, 0));
}

TEST_F(ValidateFilesTest, AHeaderWithNoGroupsWalksNothing) {
  kor::MapHeader h = MakeHeader(GROUP, 0, 2, 10, "$");
  WriteFileSet(files, h, {0, 0}, {EmptyGroup(GROUP), EmptyGroup(GROUP)});
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  // The two sound slots in the data file are not visited: with a group count of 0 there is no
  // walk, so neither "-EOF-" nor a found count above 0.
  EXPECT_EQ(report.bytes(), Summary(0, 0));
}

// ---- Across the live groups ------------------------------------------------------

std::string TableItem(int group, int slot, const std::string &what) {
  // The item for a fault found through the group table. The group is the 1-based place in the
  // table; the slot is the entry without its top byte, so 0x01000002 prints as 2.
  char item[128];
  std::snprintf(item, sizeof item, "  Lgroup = %5d  Pgroup = %5d  %s,", group, slot, what.c_str());
  return item;
}

// A group with a single entry. In the cases below segment 0xFFFF marks a record held in one piece,
// 1 a first piece with more to come, and 0xFFFF less n a last piece with n pieces before it. So 1
// then 0xFFFE is complete, and 1 then 0xFFFD lacks the second piece.
std::string One(uint16_t segment, const std::string &key) {
  return MakeGroup(GROUP, {{segment, "\xFE" + key, "data"}});
}

// Two whole records in one group. The cases pass a below b, so that the group itself is in order
// and only its place among the others is at fault.
std::string Two(const std::string &a, const std::string &b) {
  return MakeGroup(GROUP, {{0xFFFF, "\xFE" + a, "data"}, {0xFFFF, "\xFE" + b, "data"}});
}

struct TableCase {
  const char *what;
  std::vector<uint32_t> table;  // live entries; no spares
  // Index 0 is slot 1.
  std::vector<std::string> slots;
  std::string items;  // between "-EOF-," and the counts
};
void PrintTo(const TableCase &c, std::ostream *os) { *os << c.what; }

class AcrossGroupsTest : public ValidateFilesTest,
                         public ::testing::WithParamInterface<TableCase> {};

// Hand-made file sets (no first-key file) whose groups each pass the check
// but that do not hold together as an index, and some that do.
TEST_P(AcrossGroupsTest, IsReportedInTableOrder) {
  const TableCase &c = GetParam();
  // The header gets as many live groups as the table has entries, even when the entries repeat a
  // slot or point outside the file.
  const uint16_t count = static_cast<uint16_t>(c.table.size());
  WriteFileSet(files, MakeHeader(GROUP, count, 0, 10, "$"), c.table, c.slots);
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(),
            "-EOF-," + c.items + Summary(count, static_cast<int>(c.slots.size())));
}

// Faults are reported against the later group of a pair. With table {2, 1} slot 2 comes first and
// ends in "c"; slot 1 starts with "c" too, so the item names group 2, slot 1. One group can give
// several items, in a fixed order: slot named twice or key order first, then record pieces. A slot
// that cannot be read gives only its own item and is not compared with its neighbours. Equal keys
// pass when the pieces follow on, since the segment counts in the order.
INSTANTIATE_TEST_SUITE_P(
    Tables, AcrossGroupsTest,
    ::testing::Values(
        TableCase{"an empty group among several", {1, 2}, {One(0xFFFF, "a"), EmptyGroup(GROUP)},
                  TableItem(2, 2, "Empty group among several")},
        TableCase{"one group in two slots", {1, 2}, {Two("a", "b"), Two("a", "b")},
                  TableItem(2, 2, "Keys not above the previous group")},
        TableCase{"a group that repeats the previous group's tail", {2, 1},
                  {Two("c", "d"), Two("a", "c")}, TableItem(2, 1, "Keys not above the previous group")},
        TableCase{"groups in the wrong order", {1, 2}, {One(0xFFFF, "b"), One(0xFFFF, "a")},
                  TableItem(2, 2, "Keys not above the previous group")},
        TableCase{"letter case is ignored", {1, 2}, {One(0xFFFF, "B"), One(0xFFFF, "a")},
                  TableItem(2, 2, "Keys not above the previous group")},
        TableCase{"a key that starts the next one is below it", {1, 2},
                  {One(0xFFFF, "ab"), One(0xFFFF, "abc")}, ""},
        TableCase{"a longer key before its own start", {1, 2},
                  {One(0xFFFF, "abc"), One(0xFFFF, "ab")},
                  TableItem(2, 2, "Keys not above the previous group")},
        TableCase{"the pieces of a record run on into the next group", {1, 2},
                  {One(1, "long"), One(0xFFFE, "long")}, ""},
        TableCase{"a piece repeated in the next group", {1, 2}, {One(1, "long"), One(1, "long")},
                  TableItem(2, 2, "Keys not above the previous group") +
                      TableItem(2, 2, "Record pieces out of sequence")},
        TableCase{"pieces whose first piece is gone", {1, 2}, {One(0xFFFF, "a"), One(0xFFFE, "k")},
                  TableItem(2, 2, "Record pieces out of sequence")},
        TableCase{"a record cut off before its last piece", {1, 2}, {One(1, "k"), One(0xFFFF, "z")},
                  TableItem(2, 2, "Record pieces out of sequence")},
        TableCase{"the last record without its last piece", {1, 2}, {One(0xFFFF, "a"), One(1, "k")},
                  TableItem(2, 2, "Record pieces out of sequence")},
        TableCase{"a piece skipped", {1, 2}, {One(1, "k"), One(0xFFFD, "k")},
                  TableItem(2, 2, "Record pieces out of sequence")},
        TableCase{"a slot named twice", {1, 1}, {One(0xFFFF, "a"), One(0xFFFF, "b")},
                  TableItem(2, 1, "Slot named twice in the table") +
                      TableItem(2, 1, "Keys not above the previous group")},
        TableCase{"a slot beyond the data file", {1, 3}, {One(0xFFFF, "a"), One(0xFFFF, "b")},
                  TableItem(2, 3, "Slot beyond the data file")},
        TableCase{"slot 0", {0, 1}, {One(0xFFFF, "a"), One(0xFFFF, "b")},
                  TableItem(1, 0, "Slot beyond the data file")},
        TableCase{"a nonzero top byte", {1, 0x01000002}, {One(0xFFFF, "a"), One(0xFFFF, "b")},
                  TableItem(2, 2, "Table entry with a nonzero top byte")},
        TableCase{"the only group empty", {1}, {EmptyGroup(GROUP)}, ""}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// A first-key record that names another key than its group's first entry
// is reported for the group that owns the slot; the others are not.
TEST_F(ValidateTest, AFirstKeyRecordThatDiffersFromItsGroupIsReported) {
  const size_t RECORD = ReadHeader(files.Map()).firstKeyRecordSize;
  std::vector<uint32_t> table = ReadTable(files.Map());
  std::string keys = ReadFileBytes(files.FirstKey());
  // The first-key file holds one record per slot, spares included, and not one per live group.
  ASSERT_EQ(keys.size(), 5 * RECORD);
  uint32_t logical = 0;
  // Table order need not be slot order, so the group that owns slot 2 is looked up; the report
  // names both numbers.
  for (uint32_t i = 0; i < 3; ++i) {
    if (table[i] == 2) logical = i + 1;
  }
  ASSERT_NE(logical, 0u);
  // Records lie in slot order, so the one for slot 2 starts at RECORD. Flipping a bit changes the
  // byte whatever it held.
  keys[RECORD + 3] = static_cast<char>(keys[RECORD + 3] ^ 0x01);
  WriteFileBytes(files.FirstKey(), keys);
  Str report;
  ASSERT_EQ(Validate(files.name, &report), 0);
  EXPECT_EQ(report.bytes(),
            "-EOF-," +
                TableItem(static_cast<int>(logical), 2, "First-key record differs from the first entry") +
                Summary(3, 5));
}

struct BadFiles {
  const char *what;
  // Runs on a sound file set just after it is written and before KorVal sees it.
  std::function<void(const DatasetFiles &)> damage;
};
void PrintTo(const BadFiles &b, std::ostream *os) { *os << b.what; }

// Damaged and foreign file sets give a return code or a report, never a crash
// or a read past a buffer (the sanitizers watch the walk).
class DamagedFilesTest : public ValidateFilesTest,
                         public ::testing::WithParamInterface<BadFiles> {};

TEST_P(DamagedFilesTest, GiveACodeOrAReport) {
  // The literal is split because "\xFEA" would be read as one hexadecimal escape that takes in the
  // A.
  std::string group = MakeGroup(GROUP, {{0xFFFF, "\xFE" "A", "data"}});
  WriteFileSet(files, MakeHeader(GROUP, 1, 1, 10, "$"), {1, 0}, {group, EmptyGroup(GROUP)});
  GetParam().damage(files);
  Str report("before");
  int16_t code = Validate(files.name, &report);
  // The contract for any input: code 0 comes with a report that carries the counts and ends in a
  // comma, and any other code leaves the report untouched. Which of the two a case gives is left
  // open.
  if (code == 0) {
    std::string text = report.bytes();
    EXPECT_NE(text.find("Groups Found    = "), std::string::npos) << text;
    EXPECT_EQ(text.back(), ',');
  } else {
    EXPECT_EQ(report.bytes(), "before");
  }
}

// Reads the header, lets the case change it and writes it back. The plain function pointer takes
// only lambdas without captures.
void SetHeader(const DatasetFiles &f, void (*change)(kor::MapHeader &)) {
  kor::MapHeader h = ReadHeader(f.Map());
  change(h);
  WriteHeader(f.Map(), h);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedFilesTest,
    ::testing::Values(
        BadFiles{"map file shorter than its header",
                 [](const DatasetFiles &f) { std::filesystem::resize_file(f.Map(), 1000); }},
        BadFiles{"map file of 0 bytes",
                 [](const DatasetFiles &f) { std::filesystem::resize_file(f.Map(), 0); }},
        BadFiles{"table cut off",
                 [](const DatasetFiles &f) { std::filesystem::resize_file(f.Map(), 1070); }},
        BadFiles{"group size 0",
                 [](const DatasetFiles &f) {
                   SetHeader(f, [](kor::MapHeader &h) { h.groupSize = 0; });
                 }},
        BadFiles{"group size 65535",
                 [](const DatasetFiles &f) {
                   SetHeader(f, [](kor::MapHeader &h) { h.groupSize = 65535; });
                 }},
        BadFiles{"group count 65535",
                 [](const DatasetFiles &f) {
                   // The header now claims far more groups than the two table entries and two
                   // slots that the files hold.
                   SetHeader(f, [](kor::MapHeader &h) { h.groupCount = 65535; });
                 }},
        BadFiles{"foreign signature",
                 [](const DatasetFiles &f) {
                   SetHeader(f, [](kor::MapHeader &h) { std::memcpy(h.signature, "OTHER\0", 6); });
                 }},
        BadFiles{"data file of 0 bytes",
                 [](const DatasetFiles &f) { std::filesystem::resize_file(f.Data(), 0); }},
        BadFiles{"data file of 10 bytes",
                 [](const DatasetFiles &f) { std::filesystem::resize_file(f.Data(), 10); }},
        BadFiles{"garbage slots",
                 [](const DatasetFiles &f) {
                   // Three slots, one more than the header accounts for, with every length and
                   // count field at its highest value.
                   std::string junk(3 * GROUP, '\xFF');
                   WriteFileBytes(f.Data(), junk);
                 }},
        BadFiles{"a first-key file of another dataset",
                 [](const DatasetFiles &f) { WriteFileBytes(f.FirstKey(), std::string(13, 'x')); }},
        BadFiles{"data file missing",
                 [](const DatasetFiles &f) { std::filesystem::remove(f.Data()); }}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace kortest

namespace kortest {
namespace {

// Secondary entries against their records: a dataset of records whose first
// field is keyed, each damaged in one way through the index layer.
struct SecondaryDamage {
  const char *label;
  const char *item;  // what KorVal must report ("" for a sound index)
  // The prefix is the byte with which the keys of the secondary index begin; it is known only once
  // the dataset is open, so it is passed in.
  std::function<void(kor::DatasetControlBlock *, uint8_t prefix)> damage;
};

// The key of a secondary entry: prefix byte, field value, a 0x01 separator, then the primary key.
// Value "v05" of record "r05" gives 1 + 3 + 1 + 3 = 8 bytes.
std::string Entry(uint8_t prefix, const std::string &value, const std::string &primary) {
  return std::string(1, static_cast<char>(prefix)) + value + "\x01" + primary;
}

int16_t StoreIndexKey(kor::DatasetControlBlock *block, const std::string &key) {
  // Stores a bare key with no data, below KorPut, so that an entry can exist without a matching
  // record. No length is passed along, so the key must not hold a zero byte.
  return kor::Code(kor::StoreRecord(block, reinterpret_cast<const uint8_t *>(key.c_str()), nullptr, 0, kor::StoreRule::kAny));
}

int16_t DeleteIndexKey(kor::DatasetControlBlock *block, const std::string &key) {
  // Takes out the entry alone; the record it names stays, which is the damage wanted.
  return kor::Code(kor::DeleteRecord(block, reinterpret_cast<const uint8_t *>(key.c_str())));
}

TEST(ValidateSecondary, ReportsEntriesThatDisagreeWithTheRecords) {
  const std::vector<SecondaryDamage> cases = {
      {"sound", "", [](kor::DatasetControlBlock *, uint8_t) {}},
      {"an entry whose record is gone", "Secondary entry naming no record",
       [](kor::DatasetControlBlock *b, uint8_t p) { ASSERT_EQ(0, StoreIndexKey(b, Entry(p, "v07", "ghost"))); }},
      {"an entry with another value than its record's", "Secondary entry that disagrees with its record",
       [](kor::DatasetControlBlock *b, uint8_t p) { ASSERT_EQ(0, StoreIndexKey(b, Entry(p, "zz", "r03"))); }},
      {"a record without its entry", "Record missing a secondary entry",
       [](kor::DatasetControlBlock *b, uint8_t p) { ASSERT_EQ(0, DeleteIndexKey(b, Entry(p, "v05", "r05"))); }},
      {"an entry without its separator", "Secondary entry naming no record",
       [](kor::DatasetControlBlock *b, uint8_t p) {
         // With no 0x01 in the key there is no primary key to look up, so the entry is reported
         // like one whose record is gone.
         ASSERT_EQ(0, StoreIndexKey(b, std::string(1, static_cast<char>(p)) + "v99"));
       }},
  };
  // Each case gets a fresh directory and dataset, so no damage carries over to the next.
  for (const SecondaryDamage &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string name = dir.File("sec");
    ASSERT_EQ(0, Create(name, 10, 1024, 1, 0, "X12$,$"));
    Opened ds(name, MODE_EXCLUSIVE);
    ASSERT_EQ(0, ds.code);
    for (int i = 0; i < 12; ++i) {
      char key[8], value[8];
      std::snprintf(key, sizeof key, "r%02d", i);
      std::snprintf(value, sizeof value, "v%02d", i);
      // Each field is preceded by its length in two bytes, low byte first: 3, 0 for "v07" and 40,
      // 0 for the run of x. The first length must change with the format of value.
      Str k(key), r(std::string(1, 3) + std::string(1, 0) + value + std::string(1, 40) + std::string(1, 0) +
                    std::string(40, 'x'));
      int16_t options = PUT_PACKED;
      // Storing the records through KorPut also makes their secondary entries, which is why the
      // sound case passes and the entry for "r05" is there to delete.
      ASSERT_EQ(KOR_OK, KorPut(&ds.handle, &k, &r, &options));
    }
    c.damage(ds.block(), ds.block()->keyTable[1].position[0]);
    ds.block()->headerDirty = 1;
    ASSERT_EQ(0, ds.Close());
    Str report;
    ASSERT_EQ(0, Validate(name, &report));
    const std::string text = report.bytes();
    // A sound index must give none of the three items; two searches do, because the items begin
    // with either "Secondary" or "Record missing".
    if (c.item[0] == 0) {
      EXPECT_EQ(text.find("Secondary"), std::string::npos) << text;
      EXPECT_EQ(text.find("Record missing"), std::string::npos) << text;
    } else {
      // Searched for and not compared whole, so other items may stand beside the expected one.
      EXPECT_NE(text.find(c.item), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kortest

namespace kortest {
namespace {

// A header whose notes no open can read (or whose count of notes in use
// is impossible): KorVal says so, and KorFix mends the capacity when the
// notes in use fit the standard one, or refuses the header, changing
// nothing, when their count cannot be true.
TEST(ValidateHeader, NotesThatNoOpenAcceptsAreReportedAndMendedOrRefused) {
  struct Case {
    const char *label;
    int16_t notesUsed;  // 0: as it was
    // The -1 in the first case is stored as 0xFFFF.
    int16_t notesCapacity;
    bool openRefused;
    // The code KorFix must return; KOR_OK also means that the dataset must open afterwards.
    int16_t fix;
  };
  // The third case differs in kind: its capacity of 1012 is one that an open takes, so the open
  // succeeds, yet a count of 32767 notes in use cannot fit it. KorVal reports it all the same and
  // KorFix refuses.
  for (const Case &c : {Case{"capacity 0xFFFF", 0, -1, true, KOR_OK}, Case{"capacity below the notes", 0, 3, true, KOR_OK},
                        Case{"notes in use beyond any capacity", 0x7FFF, 1012, false, KOR_BAD_FILE}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    DatasetFiles files{dir.File("hdr")};
    ASSERT_EQ(0, Create(files.name, 10, 1024, 1, 0, "X12$,$"));
    {
      Opened ds(files.name, MODE_EXCLUSIVE);
      ASSERT_EQ(0, ds.code);
      for (int i = 0; i < 5; ++i) ASSERT_EQ(0, StoreKey(ds.block(), KeyOf(i), 50));
      ds.block()->headerDirty = 1;
      ASSERT_EQ(0, ds.Close());
    }
    kor::MapHeader h = ReadHeader(files.Map());
    if (c.notesUsed != 0) h.notesUsed = c.notesUsed;
    h.notesCapacity = c.notesCapacity;
    WriteHeader(files.Map(), h);
    {
      // Opened in a block of its own, so that the object is gone before KorVal and KorFix run.
      Opened refused(files.name, MODE_SHARED_UPDATE);
      EXPECT_EQ(c.openRefused, refused.code != 0);
    }
    Str report;
    ASSERT_EQ(0, Validate(files.name, &report));
    EXPECT_NE(report.bytes().find("Header notes that no open accepts"), std::string::npos) << report.bytes();
    // Taken after the header was damaged and the open was tried, so the comparison below shows
    // what KorFix alone did to the map file.
    const std::string map = ReadFileBytes(files.Map());
    Str n(files.name);
    int16_t mode = 0;
    EXPECT_EQ(c.fix, KorFix(&n, &mode));
    if (c.fix != KOR_OK) {
      EXPECT_EQ(map, ReadFileBytes(files.Map()));
      // A refused header stays damaged, so there is no repaired dataset to open.
      continue;
    }
    // The same mode that was refused before now works, and the count of 5 shows that mending the
    // capacity kept the records.
    Opened ds(files.name, MODE_SHARED_UPDATE);
    ASSERT_EQ(0, ds.code);
    EXPECT_EQ(5u, ds.block()->header.userRecordCount);
  }
}

}  // namespace
}  // namespace kortest

// KorInfo and KorFlush on datasets made by KorCreate.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "maint_fixture.h"

namespace kortest {
namespace {

// The free-note arithmetic below takes its length from this string, so editing it moves the
// expected count as well; the "23," put before it there does not follow.
constexpr char DEFINITIONS[] = "$,&,X12$";

// Members are built in declaration order, so dir must stay above files, which takes its path from
// it.
class InfoTest : public ::testing::Test {
 protected:
  TempDir dir;
  DatasetFiles files{dir.File("info")};
};

// The record filled with 0xAA, so that every byte the call leaves alone shows.
KorDatasetInfo Blank() {
  KorDatasetInfo info;
  std::memset(&info, 0xAA, sizeof info);
  // KorInfo frees the String it finds in this field before storing a new one, so the 0xAA filler
  // must not be left here as a pointer.
  info.definitions = nullptr;
  return info;
}

uint8_t ByteAt(const KorDatasetInfo &info, size_t offset) {
  return reinterpret_cast<const uint8_t *>(&info)[offset];
}

TEST_F(InfoTest, ReportsAFreshDatasetAsCreated) {
  ASSERT_EQ(Create(files.name, 20, 2048, 10, 0, DEFINITIONS), 0);
  Opened ds(files.name, MODE_READ);
  ASSERT_EQ(ds.code, 0);
  KorDatasetInfo info = Blank();
  ASSERT_EQ(KorInfo(&ds.handle, &info), 0);
  EXPECT_EQ(info.records, 0);
  EXPECT_EQ(info.groups, 1);
  // Ten groups asked for at create, less the one in use, leaves 9.
  EXPECT_EQ(info.spareGroups, 9);
  // The secondary key raised the first-key records; the note keeps the
  // length given at create.
  EXPECT_GT(ReadHeader(files.Map()).firstKeyRecordSize, 23);
  EXPECT_EQ(info.keyLength, 20);
  EXPECT_EQ(info.groupSize, 2048);
  EXPECT_EQ(info.initialGroups, 10);
  EXPECT_EQ(info.createOptions, 0);
  // The key-definition note "23,$,&,X12$" takes name length, name, data
  // length and data.
  std::string note = std::string("23,") + DEFINITIONS;
  // The note is 3 + 8 = 11 characters; with 1 + 4 + 1 bytes around it that makes 17, so 1011 - 17
  // = 994 bytes are expected free.
  EXPECT_EQ(info.freeNoteBytes, 1011 - static_cast<int>(1 + 4 + 1 + note.size()));
  ASSERT_NE(info.definitions, nullptr);
  EXPECT_EQ(std::string(info.definitions, KorStrLen(info.definitions)), DEFINITIONS);
  // These bytes lie just before groupSize at offset 12 and definitions at offset 24. They belong
  // to no reported value, so the filler from Blank must survive the call.
  for (size_t gap : {10u, 11u, 22u, 23u}) EXPECT_EQ(ByteAt(info, gap), 0xAA) << "byte " << gap;
  // The returned String belongs to the caller, so each test that gets one frees it.
  KorStrFree(info.definitions);
}

TEST_F(InfoTest, KeyLengthAboveTheRecordLimitIsReportedAs252) {
  ASSERT_EQ(Create(files.name, 255, 2048, 1, 0, "$"), 0);
  Opened ds(files.name, MODE_READ);
  ASSERT_EQ(ds.code, 0);
  KorDatasetInfo info = Blank();
  ASSERT_EQ(KorInfo(&ds.handle, &info), 0);
  // 252 is 255 less 3, the same distance as between the key length 20 and the 23 in the note of
  // the test above.
  EXPECT_EQ(info.keyLength, 252);
  EXPECT_EQ(info.spareGroups, 0);
  EXPECT_EQ(info.createOptions, 0);
  KorStrFree(info.definitions);
}

TEST_F(InfoTest, ReplacesTheDefinitionsStringTheRecordHeld) {
  ASSERT_EQ(Create(files.name, 8, 1024, 2, 1, "%,$"), 0);
  Opened ds(files.name, MODE_EXCLUSIVE);
  ASSERT_EQ(ds.code, 0);
  KorDatasetInfo info = Blank();
  info.definitions = KorStrAlloc("an older and longer text", 24);
  ASSERT_EQ(KorInfo(&ds.handle, &info), 0);  // the old String is freed (the leak check sees it)
  EXPECT_EQ(std::string(info.definitions, KorStrLen(info.definitions)), "%,$");
  EXPECT_EQ(info.createOptions, 1);
  KorStrFree(info.definitions);
}

TEST_F(InfoTest, ReportsRecordsStoredSinceOpen) {
  ASSERT_EQ(Create(files.name, 10, 1024, 4, 0, "$"), 0);
  Opened ds(files.name, MODE_EXCLUSIVE);
  ASSERT_EQ(ds.code, 0);
  int16_t put = PUT_PACKED;
  for (const char *key : {"one", "two", "three"}) {
    Str k(key);
    // The record starts with its data length, low byte first: 3, 0, then "abc". The explicit 5 is
    // needed because the zero byte would otherwise end the literal after one character.
    Str record(std::string("\x03\0abc", 5));
    ASSERT_EQ(KorPut(&ds.handle, &k, &record, &put), 0);
  }
  KorDatasetInfo info = Blank();
  ASSERT_EQ(KorInfo(&ds.handle, &info), 0);
  // No flush comes first, and a put can leave the header in memory only, so the count has to come
  // from the open's own copy.
  EXPECT_EQ(info.records, 3);
  KorStrFree(info.definitions);
}

// In a shared mode the information is taken after a refresh, so it shows what
// another process stored meanwhile.
TEST_F(InfoTest, SharedModeSeesAnotherProcesssRecords) {
  ASSERT_EQ(Create(files.name, 10, 1024, 4, 0, "$"), 0);
  Opened ds(files.name, MODE_SHARED_READ);
  ASSERT_EQ(ds.code, 0);
  KorDatasetInfo info = Blank();
  ASSERT_EQ(KorInfo(&ds.handle, &info), 0);
  EXPECT_EQ(info.records, 0);
  ASSERT_EQ(RunProgram({HelperPath("maint_put"), files.name, "40", "300"}), 0);
  // The same record is passed again without freeing its String: the second call replaces it, which
  // is why one KorStrFree at the end is enough.
  ASSERT_EQ(KorInfo(&ds.handle, &info), 0);
  EXPECT_EQ(info.records, 40);
  EXPECT_GT(info.groups, 1);  // 40 records of 300 bytes need several groups
  EXPECT_EQ(info.groups + info.spareGroups, ReadHeader(files.Map()).groupCount +
                                                ReadHeader(files.Map()).spareGroups);
  KorStrFree(info.definitions);
}

TEST_F(InfoTest, RefusesBadArguments) {
  KorDatasetInfo info = Blank();
  KorHandle none = 0;
  EXPECT_EQ(KorInfo(&none, &info), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(KorInfo(nullptr, &info), KOR_BAD_DATASET_NUMBER);
  // A non-zero handle that points at readable memory which is no dataset: testing for zero alone
  // would not refuse it.
  KorHandle stray = reinterpret_cast<KorHandle>(&info);
  EXPECT_EQ(KorInfo(&stray, &info), KOR_BAD_DATASET_NUMBER);
  // The refused calls must not have begun to fill the record.
  EXPECT_EQ(ByteAt(info, 0), 0xAA);

  ASSERT_EQ(Create(files.name, 10, 1024, 1, 0, "$"), 0);
  Opened ds(files.name, MODE_READ);
  ASSERT_EQ(ds.code, 0);
  EXPECT_EQ(KorInfo(&ds.handle, nullptr), KOR_BAD_PARAMETER_VALUE);
}

// A record that does not start on a 4-byte boundary (a caller's buffer) is
// still filled at its offsets.
TEST_F(InfoTest, FillsARecordAtAnyAddress) {
  ASSERT_EQ(Create(files.name, 20, 2048, 10, 0, "$"), 0);
  Opened ds(files.name, MODE_READ);
  ASSERT_EQ(ds.code, 0);
  // The buffer is aligned to 8 so that buffer + 1 is certain to be misaligned; the spare bytes
  // leave room for the shift.
  alignas(8) uint8_t buffer[sizeof(KorDatasetInfo) + 8];
  std::memset(buffer, 0xAA, sizeof buffer);
  // The definitions field must start as null here too, since KorInfo frees what it holds.
  std::memset(buffer + 1 + offsetof(KorDatasetInfo, definitions), 0, sizeof(KorStr));
  auto *info = reinterpret_cast<KorDatasetInfo *>(buffer + 1);
  ASSERT_EQ(KorInfo(&ds.handle, info), 0);
  int32_t groupSize;
  // Fields are copied out with memcpy because they cannot be read directly through a misaligned
  // pointer. Every offset is the record's own plus 1.
  std::memcpy(&groupSize, buffer + 1 + 12, 4);
  EXPECT_EQ(groupSize, 2048);
  EXPECT_EQ(buffer[1 + 10], 0xAA);
  EXPECT_EQ(buffer[1 + 23], 0xAA);
  KorStr definitions;
  std::memcpy(&definitions, buffer + 1 + 24, sizeof definitions);
  EXPECT_EQ(std::string(definitions, KorStrLen(definitions)), "$");
  KorStrFree(definitions);
}

// ---- KorFlush -----------------------------------------------------------------

class FlushTest : public InfoTest {
 protected:
  // Each flush test gets a new dataset of its own; if the create fails, the assertion here keeps
  // the test body from running.
  void SetUp() override { ASSERT_EQ(Create(files.name, 10, 1024, 4, 0, "$"), 0); }
};

TEST_F(FlushTest, RefusesReadOnlyModes) {
  for (int16_t mode : {MODE_READ, MODE_SHARED_READ}) {
    Opened ds(files.name, mode);
    ASSERT_EQ(ds.code, 0);
    EXPECT_EQ(KorFlush(&ds.handle), KOR_ACCESS_DENIED) << "mode " << mode;
  }
}

TEST_F(FlushTest, SharedUpdateHasNothingToWrite) {
  Opened ds(files.name, MODE_SHARED_UPDATE);
  ASSERT_EQ(ds.code, 0);
  // Both files are read after the open, so that only what the flush does can make a difference.
  std::string mapBefore = ReadFileBytes(files.Map());
  std::string dataBefore = ReadFileBytes(files.Data());
  // A dirty copy in memory: a flush that wrote anything would show it.
  ds.block()->header.reorgCount = 12345;
  ds.block()->headerDirty = 1;
  EXPECT_EQ(KorFlush(&ds.handle), KOR_OK);
  EXPECT_EQ(ReadFileBytes(files.Map()), mapBefore);
  EXPECT_EQ(ReadFileBytes(files.Data()), dataBefore);
  // The invented header values are taken back before ds goes out of scope and closes the dataset.
  ds.block()->headerDirty = 0;
  ds.block()->header.reorgCount = 0;
}

TEST_F(FlushTest, ExclusiveModeWritesTheBufferedGroupAndTheHeader) {
  Opened ds(files.name, MODE_EXCLUSIVE);
  ASSERT_EQ(ds.code, 0);
  // Taken as the base for the change count, which is compared relative to it: unchanged after the
  // put, exactly one higher after the flush.
  const kor::MapHeader before = ReadHeader(files.Map());
  Str key("alpha");
  Str record(std::string("\x05\0hello", 7));
  int16_t put = PUT_PACKED;
  ASSERT_EQ(KorPut(&ds.handle, &key, &record, &put), 0);
  // The put left its group and the header in memory only.
  EXPECT_EQ(Slot(files.Data(), 1, 1024).find("hello"), std::string::npos);
  EXPECT_EQ(ReadHeader(files.Map()).changeCount, before.changeCount);
  EXPECT_EQ(ReadHeader(files.Map()).userRecordCount, 0u);
  ASSERT_EQ(KorFlush(&ds.handle), KOR_OK);
  EXPECT_EQ(ReadHeader(files.Map()).changeCount, before.changeCount + 1);
  EXPECT_NE(Slot(files.Data(), 1, 1024).find("hello"), std::string::npos);
  EXPECT_EQ(ReadHeader(files.Map()).userRecordCount, 1u);
  // A flush also clears both dirty marks, so the same group and header do not count as still
  // unwritten.
  EXPECT_EQ(ds.block()->groupDirty, 0);
  EXPECT_EQ(ds.block()->headerDirty, 0);
}

TEST_F(FlushTest, IsRefusedWhileALongOperationRuns) {
  Opened ds(files.name, MODE_EXCLUSIVE);
  ASSERT_EQ(ds.code, 0);
  volatile int32_t word = kor::LONG_OP_RUNNING;
  ds.block()->longOperation = &word;
  EXPECT_EQ(KorFlush(&ds.handle), KOR_BUSY);
  // The pointer is cleared while word still exists: word is declared after ds and so is gone
  // before ds closes. The flush that then succeeds shows that the running mark alone caused
  // KOR_BUSY.
  ds.block()->longOperation = nullptr;
  EXPECT_EQ(KorFlush(&ds.handle), KOR_OK);
}

TEST_F(FlushTest, RefusesAHandleNotOpen) {
  KorHandle none = 0;
  EXPECT_EQ(KorFlush(&none), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(KorFlush(nullptr), KOR_BAD_DATASET_NUMBER);
  KorHandle closed;
  {
    Opened ds(files.name, MODE_EXCLUSIVE);
    ASSERT_EQ(ds.code, 0);
    // The value is copied out while the dataset is open, because ds closes at the end of this
    // block. What remains is a non-zero handle that was once valid, unlike the zero and null cases
    // above.
    closed = ds.handle;
  }
  EXPECT_EQ(KorFlush(&closed), KOR_BAD_DATASET_NUMBER);
}

}  // namespace
}  // namespace kortest

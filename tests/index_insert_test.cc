// Storing records: segmentation, the two kinds of split, growing the table,
// the group limit, and splits that fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "index/group.h"
#include "index/insert.h"
#include "index/remove.h"
#include "index/search.h"
#include "files/files.h"
#include "index/sync.h"
#include "support/dataset_fixture.h"
#include "support/status_print.h"

namespace {

using kortest::DatasetShape;
using kortest::EntrySpec;
using kortest::FixtureDataset;
using kortest::MakeGroup;
using kortest::StoredRecord;

// The pointer lasts only as long as the string it comes from. The key goes to StoreRecord and
// FindKey without a length, so its end is the closing zero that c_str() supplies.
const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

std::string KeyOf(const uint8_t *e) {
  return std::string(reinterpret_cast<const char *>(kor::EntryKey(e)), kor::EntryKeyLength(e));
}

// The keys of a group's entries, in order.
std::vector<std::string> Keys(const uint8_t *g) {
  // Walks from offset 4, behind the group header, by adding each entry's length word to its
  // offset, and stops at a length word of zero. There is no other bound, so the group must hold
  // that zero word. Each piece of a split record adds its key again.
  std::vector<std::string> out;
  for (uint32_t at = 4; kor::Get16(g + at) != 0; at += kor::Get16(g + at)) out.push_back(KeyOf(g + at));
  return out;
}
// Reads the slot through the file's path and not through the block, so a change that is still only
// in the group buffer does not show here.
std::vector<std::string> KeysOnDisk(const FixtureDataset &ds, uint32_t slot) {
  std::string bytes = kortest::ReadSlotBytes(ds.paths().data, slot, 1024);
  return Keys(reinterpret_cast<const uint8_t *>(bytes.data()));
}

// Stores `length` bytes that repeat the key's first character, so a record's data tells which key
// it belongs to. The length is cut to 16 bits on the way to StoreRecord.
int16_t Store(kor::DatasetControlBlock *b, const std::string &key, size_t length,
              kor::StoreRule mode = kor::StoreRule::kAny) {
  std::string data(length, static_cast<char>(key.empty() ? 'x' : key[0]));
  return kor::Code(kor::StoreRecord(b, U(key), U(data), static_cast<uint16_t>(length), mode));
}

// Group 1 holding b, d, f and h with 200 data bytes each (206-byte entries
// at offsets 4, 210, 416 and 622).
void FourEntries(kor::DatasetControlBlock *b) {
  // A fatal assertion in a helper ends just the helper, which is why the tests call this one
  // inside ASSERT_NO_FATAL_FAILURE.
  for (const char *k : {"b", "d", "f", "h"}) ASSERT_EQ(Store(b, k, 200), 0);
  ASSERT_EQ(b->header.groupCount, 1);
  // The entries end at 4 + 4 * 206 = 828, and the used bytes count six more than that.
  ASSERT_EQ(kor::GroupUsedBytes(b->groupBuffer.get()), 834);
}

// The entry for "c" takes 5 + 1 + 300 = 306 bytes, and 834 + 306 = 1140 does not fit into 1024. It
// belongs before "d" at offset 210, below the middle at 512, so the tail moves out and the record
// stays in the old group.
TEST(SplitGroup, InsertionPointInTheFirstHalf) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(FourEntries(b));
  ASSERT_EQ(Store(b, "c", 300), 0);
  // The header and the table reached the map file at the split itself.
  kor::MapHeader onDisk = kortest::ReadMapHeader(ds.paths().map);
  EXPECT_EQ(onDisk.groupCount, 2);
  EXPECT_EQ(onDisk.spareGroups, 0);
  EXPECT_EQ(onDisk.reorgCount, 1u);
  EXPECT_EQ(onDisk.structureCount, 1u);
  // The table turns a logical group number into a slot: the second entry is 2, so group 2 lives in
  // slot 2.
  EXPECT_EQ(kortest::ReadGroupTable(ds.paths().map, 2), (std::vector<uint32_t>{1, 2}));
  // The tail went to slot 2, which is on disk with its first-key record.
  EXPECT_EQ(KeysOnDisk(ds, 2), (std::vector<std::string>{"d", "f", "h"}));
  // A first-key record starts with the two segment bytes, followed by the key and its zero. The
  // literal is in two parts because "d" is a hex digit and would otherwise be read as part of the
  // \xFF escape. The explicit length 4 keeps the zero in the string.
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().firstKey, 2, 43).substr(0, 4), std::string("\xFF\xFF" "d\0", 4));
  // The shortened old group followed the table at once, so that no crash
  // can leave the moved entries in both groups.
  EXPECT_EQ(KeysOnDisk(ds, 1), (std::vector<std::string>{"b"}));
  // The buffered group keeps what lay before the cursor, and the record.
  EXPECT_EQ(b->cursor.group(), 1);
  EXPECT_EQ(Keys(b->groupBuffer.get()), (std::vector<std::string>{"b", "c"}));
  // The record "c" is still only in memory, as slot 1 on disk held "b" alone; the dirty mark is
  // what makes a later write-back save it.
  EXPECT_EQ(b->groupDirty, 1);
  EXPECT_EQ(b->cursor.pending(), 1);
  // The cursor stands directly behind the new entry: 4 for the header, 206 for "b" and 306 for "c"
  // give 516.
  EXPECT_EQ(b->cursor.offset(), 4 + 206 + 306);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  std::vector<StoredRecord> records;
  EXPECT_EQ(kortest::CheckDatasetFiles(b, &records), "");
  EXPECT_EQ(records.size(), 5u);
}

// Here "g" belongs before "h" at offset 622, above the middle. The record goes with the tail into
// the new group, so it is the old group that is finished and can be written.
TEST(SplitGroup, InsertionPointInTheSecondHalf) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(FourEntries(b));
  ASSERT_EQ(Store(b, "g", 300), 0);
  // The shortened group was written at once; the new group is buffered
  // with the record at its start.
  EXPECT_EQ(KeysOnDisk(ds, 1), (std::vector<std::string>{"b", "d", "f"}));
  EXPECT_EQ(b->cursor.group(), 2);
  EXPECT_EQ(b->cursor.groupEntry(), 2u);
  EXPECT_EQ(Keys(b->groupBuffer.get()), (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(b->cursor.offset(), 4 + 306);
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().firstKey, 2, 43).substr(0, 4), std::string("\xFF\xFF" "g\0", 4));
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_EQ(kortest::CheckDatasetFiles(b), "");
}

// The entry for "a" takes 406 bytes and belongs at offset 4, in front of every entry. The tail is
// therefore the whole group, and the old group is left with nothing but the new record.
TEST(SplitGroup, KeyBeforeEverythingMovesTheWholeGroup) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(FourEntries(b));
  ASSERT_EQ(Store(b, "a", 400), 0);
  EXPECT_EQ(Keys(b->groupBuffer.get()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(KeysOnDisk(ds, 2), (std::vector<std::string>{"b", "d", "f", "h"}));
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_EQ(kortest::CheckDatasetFiles(b), "");
}

// The entry for "c" takes 507 bytes. Together with the tail "d" and "f" it would need 4 + 507 +
// 256 + 255 + 6 = 1028 bytes, four more than a group has, so one split is not enough and three
// groups result.
TEST(SplitGroup, LargeTailAndLongestEntryTakeASecondSplit) {
  FixtureDataset ds;
  auto *b = ds.block();
  // Entries of 503, 256 and 255 bytes: a full group whose second entry
  // begins at 507, the middle of the group.
  auto g = MakeGroup(1024, {{0xFFFF, "b", std::string(497, 'b')},
                            {0xFFFF, "d", std::string(250, 'd')},
                            {0xFFFF, "f", std::string(249, 'f')}});
  ASSERT_EQ(kor::GroupUsedBytes(g.data()), 1024);
  // The group is put into slot 1 without StoreRecord, so its first-key record and the record count
  // have to be set by hand to match before the dataset check at the end can pass.
  ASSERT_TRUE(kor::WriteAt(b->dataFile, 0, g.data(), 1024));
  ASSERT_EQ(kor::Code(kor::WriteFirstKeyRecord(b, g.data(), 1)), 0);
  b->header.recordCount = 3;
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  // The longest entry there is for a one-byte key: 501 data bytes.
  ASSERT_EQ(Store(b, "c", 501), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  std::vector<StoredRecord> records;
  ASSERT_EQ(kortest::CheckDatasetFiles(b, &records), "");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].key, "c");
  EXPECT_EQ(records[1].data, std::string(501, 'c'));
  EXPECT_EQ(b->header.groupCount, 3);
}

// Each key has 5 bytes, so an entry takes 5 + 5 + 100 = 110. Nine of them use 4 + 990 + 6 = 1000
// bytes and a tenth does not fit. A split at the end of a group must leave the full group as it
// is; halving it would leave room that ascending keys never fill.
TEST(InsertRecord, AscendingKeysFillEveryGroup) {
  FixtureDataset ds;
  auto *b = ds.block();
  char key[8];
  for (int i = 0; i < 200; ++i) {
    // The zero padding makes the order of the keys as text the same as the order of the numbers.
    std::snprintf(key, sizeof key, "k%04d", i);
    ASSERT_EQ(Store(b, key, 100), 0);
  }
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_EQ(kortest::CheckDatasetFiles(b), "");
  ASSERT_GT(b->header.groupCount, 10);
  // The last group is left out because it may be partly filled: 200 records at nine to a group
  // leave two for it.
  for (uint16_t g = 1; g < b->header.groupCount; ++g) {
    ASSERT_EQ(kor::Code(kor::ReadGroup(b, g, 1024)), 0);
    // No room for one more 110-byte entry.
    EXPECT_GT(kor::GroupUsedBytes(b->groupBuffer.get()) + 110u, 1024u) << g;
  }
}

TEST(InsertRecord, SegmentsOfShortAndLongRecords) {
  FixtureDataset ds;
  auto *b = ds.block();
  // The longest entry is 507 bytes, so with 5 bytes of entry header and a 3-byte key one piece
  // carries 499 data bytes. The cases are thus 0, 499, 500 and 999 bytes, the last being 499 + 499
  // + 1.
  const uint16_t per = kor::MaxEntryLength(1024) - 3 - 5;  // key "kNN"
  struct {
    uint16_t length;
    std::vector<uint16_t> segments;
  } cases[] = {
      {0, {0xFFFF}},
      {per, {0xFFFF}},
      {static_cast<uint16_t>(per + 1), {1, 0xFFFE}},
      {static_cast<uint16_t>(2 * per + 1), {1, 2, 0xFFFD}},
  };
  int n = 0;
  // Pieces are numbered from 1, except the last, which carries 0x10000 less the number of pieces:
  // 0xFFFF for a lone piece, 0xFFFE for the second of two, 0xFFFD for the third of three.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    // Two digits keep each key at three bytes, which `per` relies on, and give each case a key of
    // its own.
    std::string key = "k" + std::to_string(10 + n++);
    const uint32_t records = b->header.recordCount;
    // Cleared by hand so that a flag seen after the store was set by this store and not by an
    // earlier case.
    b->recordSplit = 0;
    std::string data(c.length, '\0');
    // The pattern repeats after 256 bytes, which does not divide 499, so pieces joined in the
    // wrong order would not match. It also contains zero bytes, which must not end the data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(kor::Code(kor::StoreRecord(b, U(key), U(data), c.length, kor::StoreRule::kAny)), 0);
    EXPECT_EQ(b->header.recordCount, records + 1);
    EXPECT_EQ(b->recordSplit, c.segments.size() > 1 ? 1 : 0);
    const uint8_t *e = kor::FindKey(b, U(key)).entry;
    ASSERT_NE(e, nullptr);
    std::vector<uint16_t> segments{kor::EntrySegment(e)};
    std::string got(reinterpret_cast<const char *>(kor::EntryData(e)), kor::EntryDataLength(e));
    if (c.length == per) {
      EXPECT_EQ(kor::EntryLength(e), kor::MaxEntryLength(1024));
    }
    // Each piece is copied before the next call because NextEntry may have to read another group:
    // the three pieces of the longest record, 507 + 507 + 9 bytes, cannot share one. The walk ends
    // at another key or at the end of the dataset.
    while ((e = kor::NextEntry(b).entry) != nullptr && KeyOf(e) == key) {
      segments.push_back(kor::EntrySegment(e));
      got.append(reinterpret_cast<const char *>(kor::EntryData(e)), kor::EntryDataLength(e));
    }
    EXPECT_EQ(segments, c.segments);
    EXPECT_EQ(got, data);
  }
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_EQ(kortest::CheckDatasetFiles(b), "");
}

TEST(StoreRecord, ModesAndRefusals) {
  DatasetShape shape;
  shape.keyLength = 255;
  // The record size is the key length plus three: two segment bytes and the closing zero.
  shape.firstKeyRecordSize = 258;  // as the key definitions may raise it
  FixtureDataset ds(shape);
  auto *b = ds.block();
  ASSERT_EQ(Store(b, "present", 10), 0);
  const uint32_t records = b->header.recordCount;
  struct {
    const char *name;
    std::string key;
    kor::StoreRule mode;
    int16_t code;
  } cases[] = {
      {"existing refused", "PRESENT", kor::StoreRule::kRefuseExisting, KOR_UPDATE_VIOLATION},
      {"missing refused", "absent", kor::StoreRule::kRefuseMissing, KOR_UPDATE_VIOLATION},
      {"empty key", "", kor::StoreRule::kAny, KOR_INVALID_KEY},
      {"key of 256 bytes", std::string(256, 'k'), kor::StoreRule::kAny, KOR_INVALID_KEY},
      {"key over the record size", std::string(259, 'k'), kor::StoreRule::kAny, KOR_INVALID_KEY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A refused store must leave the record count alone too. "PRESENT" counts as existing because
    // keys are compared without regard to letter case.
    EXPECT_EQ(Store(b, c.key, 5, c.mode), c.code);
    EXPECT_EQ(b->header.recordCount, records);
  }
  const uint8_t *e = kor::FindKey(b, U("present")).entry;
  ASSERT_NE(e, nullptr);
  // Still 10 bytes: the refused store of "PRESENT" carried 5 and must not have replaced anything.
  EXPECT_EQ(kor::EntryDataLength(e), 10);
  // Replacing keeps one record, with the new data and the new letter case.
  EXPECT_EQ(Store(b, "PRESENT", 20, kor::StoreRule::kRefuseMissing), 0);
  EXPECT_EQ(b->header.recordCount, records);
  // Looked up again, since the pointer from before the replacement no longer describes the stored
  // entry.
  e = kor::FindKey(b, U("present")).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeyOf(e), "PRESENT");
  EXPECT_EQ(kor::EntryDataLength(e), 20);
  // 255 is the longest key accepted, the counterpart of the refused 256; an entry keeps its key
  // length in one byte.
  EXPECT_EQ(Store(b, std::string(255, 'k'), 5), 0);

  b->writable = 0;
  EXPECT_EQ(Store(b, "other", 5), KOR_ACCESS_DENIED);
}

// A dataset at the group limit: 16379 live groups and no spare. The data
// and first-key files are sparse; only the last group holds entries.
class GroupLimit : public testing::Test {
 protected:
  // Writes a map file that already describes the full table and reopens the dataset on it, which
  // avoids storing enough records to reach the limit. The copies for ExpectNothingChanged are
  // taken last, when the setup itself changes nothing more.
  void Prepare(const std::vector<EntrySpec> &entries) {
    ds_ = std::make_unique<FixtureDataset>();
    kor::MapHeader h = kortest::MakeHeader(ds_->shape());
    h.groupCount = 16379;
    h.spareGroups = 0;
    h.recordCount = 1;
    std::vector<uint32_t> table(16379);
    for (uint32_t i = 0; i < table.size(); ++i) table[i] = i + 1;
    kortest::WriteMapFile(ds_->paths().map, h, table);
    ds_->Reopen();
    auto *b = ds_->block();
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(kortest::SetOpenFileLength(b->dataFile, 16379u * 1024u));
    ASSERT_TRUE(kortest::SetOpenFileLength(b->firstKeyFile, 16379u * 43u));
    auto g = MakeGroup(1024, entries);
    // Slot 16379 begins at 16378 * 1024, as slots count from 1.
    ASSERT_TRUE(kor::WriteAt(b->dataFile, 16378u * 1024u, g.data(), 1024));
    keysBefore_ = Keys(g.data());
    ASSERT_EQ(kor::Code(kor::ReadGroup(b, 16379, 1024)), 0);
    mapBefore_ = kortest::ReadFileBytes(ds_->paths().map);
    headerBefore_ = b->header;
  }
  // Compares the header in memory, the map file's bytes, the keys of the buffered group and the
  // length of the data file. It looks at whichever group is buffered, so the last group must still
  // be there after the refused store.
  void ExpectNothingChanged() {
    auto *b = ds_->block();
    EXPECT_EQ(std::memcmp(&b->header, &headerBefore_, sizeof headerBefore_), 0);
    EXPECT_EQ(kortest::ReadFileBytes(ds_->paths().map), mapBefore_);
    EXPECT_EQ(Keys(b->groupBuffer.get()), keysBefore_);
    EXPECT_EQ(kortest::FileSize(ds_->paths().data), 16379 * 1024);
  }
  // Empty until Prepare runs, as are the copies below, so a test has to call Prepare before
  // anything else.
  std::unique_ptr<FixtureDataset> ds_;
  std::string mapBefore_;
  kor::MapHeader headerBefore_;
  std::vector<std::string> keysBefore_;
};

TEST_F(GroupLimit, SplitIsRefusedAsDiskFull) {
  ASSERT_NO_FATAL_FAILURE(Prepare({{0xFFFF, "a", std::string(300, 'a')}, {0xFFFF, "b", std::string(300, 'b')}}));
  auto *b = ds_->block();
  // The two entries use 4 + 306 + 306 + 6 = 622 bytes, and 456 more make 1078, so the store needs
  // a split and with it a new group.
  EXPECT_EQ(Store(b, "c", 450), KOR_DISK_FULL);
  ExpectNothingChanged();
}

TEST_F(GroupLimit, RefusedSplitLeavesNoPieceOfTheRecord) {
  // The first piece fits; the second would need a new group.
  ASSERT_NO_FATAL_FAILURE(Prepare({{0xFFFF, "b", std::string(200, 'b')}}));
  auto *b = ds_->block();
  // With a one-byte key a piece carries 501 data bytes, so 1400 become 501, 501 and 398. The first
  // piece brings the group from 216 to 723 used bytes, the second would bring it to 1230. A first
  // piece left behind would show as an extra "c" among the keys.
  EXPECT_EQ(Store(b, "c", 1400), KOR_DISK_FULL);
  ExpectNothingChanged();
}

TEST(SplitGroup, FailedMapWriteRestoresHeaderAndTable) {
  DatasetShape shape;
  shape.initialGroups = 3;  // spares: no growth on the way
  FixtureDataset ds(shape);
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(FourEntries(b));
  // Written back first so that the copies below describe a state in which memory and files agree.
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  const kor::MapHeader before = b->header;
  // Takes the entries of the spare slots as well as that of the live group, so a changed spare
  // entry would be noticed.
  const std::vector<uint32_t> table(b->groupTable.get(), b->groupTable.get() + 3);
  const std::string mapBefore = kortest::ReadFileBytes(ds.paths().map);
  const kor::FileHandle map = b->mapFile;
  b->mapFile = 30000;  // no such handle: every write of the map fails
  EXPECT_EQ(Store(b, "c", 300), KOR_DISK_ERROR);
  // The real handle has to be back before the write-back and the second store below, which need
  // the map file.
  b->mapFile = map;
  EXPECT_EQ(b->header.groupCount, before.groupCount);
  EXPECT_EQ(b->header.spareGroups, before.spareGroups);
  EXPECT_EQ(b->header.structureCount, before.structureCount);
  EXPECT_EQ(b->header.recordCount, before.recordCount);
  EXPECT_EQ(std::vector<uint32_t>(b->groupTable.get(), b->groupTable.get() + 3), table);
  EXPECT_EQ(kortest::ReadFileBytes(ds.paths().map), mapBefore);
  // The dataset carries on: the write-back and the next store succeed.
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_EQ(kortest::CheckDatasetFiles(b), "");
  ASSERT_EQ(Store(b, "c", 300), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  std::vector<StoredRecord> records;
  ASSERT_EQ(kortest::CheckDatasetFiles(b, &records), "");
  // Five records mean that the failed attempt left no second "c" behind.
  EXPECT_EQ(records.size(), 5u);
}

TEST(SplitGroup, WithoutSpareTheTableAndFilesGrowByOneSlot) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(FourEntries(b));
  // By the split rule "c" leaves {b, c} and {d, f, h}, then "e" makes {d, e} and {f, h}. "g" fits
  // beside "f" and "h" with 728 bytes used; "i" would make that 1034 and opens a fourth group,
  // which "j" joins.
  for (const char *k : {"c", "e", "g", "i", "j"}) ASSERT_EQ(Store(b, k, 300), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_EQ(kortest::CheckDatasetFiles(b), "");  // file lengths included
  EXPECT_EQ(b->header.spareGroups, 0);
  EXPECT_GE(b->header.groupCount, 4);
  // Both files hold exactly one slot for each group, which shows that growth adds single slots and
  // no reserve.
  EXPECT_EQ(kortest::FileSize(ds.paths().data), b->header.groupCount * 1024);
  EXPECT_EQ(kortest::FileSize(ds.paths().firstKey), b->header.groupCount * 43);
  // The reopened files still serve the block.
  EXPECT_NE(kor::FindKey(b, U("e")).entry, nullptr);
}

}  // namespace

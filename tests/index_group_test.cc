// Group I/O on hand-made groups: the check, reading with its retry and
// failures, writing with the first-key record, and the entry comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "format/key_text.h"
#include "index/group.h"
#include "index/insert.h"
#include "files/files.h"
#include "support/dataset_fixture.h"
#include "support/status_print.h"

namespace {

using kortest::DatasetShape;
using kortest::EntrySpec;
using kortest::FixtureDataset;
using kortest::MakeGroup;

const uint8_t *U(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

void PutSlot(kor::DatasetControlBlock *b, uint32_t slot, const std::vector<uint8_t> &bytes) {
  ASSERT_TRUE(kor::WriteAt(b->dataFile, (slot - 1) * b->header.groupSize, bytes.data(),
                           static_cast<uint32_t>(bytes.size())));
}

// Makes the block's table describe `count` live groups in slots 1..count.
void UseGroups(kor::DatasetControlBlock *b, uint16_t count) {
  b->header.groupCount = count;
  b->header.spareGroups = static_cast<uint16_t>(b->header.initialGroups - count);
  for (uint16_t i = 0; i < count; ++i) b->groupTable[i] = i + 1u;
}

struct CheckCase {
  const char *name;
  std::vector<uint8_t> group;
  int16_t code;
};

std::vector<uint8_t> WithEntryLength(std::vector<uint8_t> g, size_t at, uint16_t length) {
  kor::Put16(&g[at], length);
  return g;
}

TEST(CheckGroup, CodesOfHandMadeGroups) {
  FixtureDataset ds;
  const uint16_t gs = 1024;
  const uint16_t longest = kor::MaxEntryLength(gs);  // 507
  // An entry of exactly the longest length: 5 + key 3 + data.
  auto longestEntry = MakeGroup(gs, {{0xFFFF, "abc", std::string(longest - 8, 'x')}});
  auto tooLong = MakeGroup(gs, {{0xFFFF, "abc", std::string(longest - 7, 'x')}});
  auto noKey = MakeGroup(gs, {{0xFFFF, "k", "data"}});
  noKey[8] = 0;
  auto keyPastEntry = MakeGroup(gs, {{0xFFFF, "k", "data"}});
  keyPastEntry[8] = 9;  // the entry is 10 bytes long
  // Entries of 507, 506 and 6 bytes end one byte before the group's end:
  // no length word fits after them.
  auto nearEnd = MakeGroup(gs, {{0xFFFF, "a", std::string(501, 'x')},
                                {0xFFFF, "b", std::string(500, 'y')},
                                {0xFFFF, "c", ""}});
  auto pastEnd = WithEntryLength(nearEnd, 4 + 507 + 506, 12);
  auto badUsed = MakeGroup(gs, {{0xFFFF, "k", "data"}});
  kor::Put16(&badUsed[2], 40);
  auto usedBeyond = MakeGroup(gs, {});
  kor::Put16(&usedBeyond[2], gs + 2);
  std::vector<CheckCase> cases = {
      {"empty group", MakeGroup(gs, {}), 0},
      {"three entries", MakeGroup(gs, {{0xFFFF, "a", ""}, {1, "b", "1"}, {0xFFFE, "b", "2"}}), 0},
      {"longest entry", longestEntry, 0},
      {"one byte too long", tooLong, 1},
      {"entry of 5 bytes", WithEntryLength(MakeGroup(gs, {{0xFFFF, "k", ""}}), 4, 5), 1},
      {"key length 0", noKey, 2},
      {"key longer than its entry", keyPastEntry, 2},
      {"no room for a length word", nearEnd, 3},
      {"entry past the end", pastEnd, 3},
      {"usedBytes disagrees", badUsed, 5},
      {"usedBytes beyond the group", usedBeyond, 5},
  };
  for (const CheckCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The numbers are those the validation report prints.
    EXPECT_EQ(static_cast<int16_t>(kor::CheckGroup(ds.block(), c.group.data())), c.code);
  }
}

TEST(ReadGroup, DamagedGroupIsRefusedAfterOneRetry) {
  DatasetShape shape;
  shape.initialGroups = 2;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  UseGroups(b, 2);
  auto bad = MakeGroup(1024, {{0xFFFF, "k", "data"}});
  kor::Put16(&bad[2], 100);
  PutSlot(b, 2, bad);
  const uint32_t reads = b->groupReadCount;
  // The status names the first check that failed; a caller reporting the
  // read itself gives KOR_DATA_VALIDITY_CHECK.
  const kor::Status damaged = kor::ReadGroup(b, 2, 1024);
  EXPECT_EQ(kor::Code(damaged), 2005);
  EXPECT_EQ(kor::DataValidity(damaged), kor::Status::kDataValidityCheck);
  EXPECT_EQ(kor::DataValidity(kor::Status::kDiskError), kor::Status::kDiskError);
  EXPECT_EQ(b->cursor.group(), 0);
  EXPECT_EQ(b->groupReadCount, reads);

  // A good group reads, is buffered and counted.
  PutSlot(b, 1, MakeGroup(1024, {{0xFFFF, "a", "1"}}));
  EXPECT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  EXPECT_EQ(b->cursor.group(), 1);
  EXPECT_EQ(b->groupReadCount, reads + 1);
  // Asking again for the buffered group costs nothing.
  EXPECT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  EXPECT_EQ(b->groupReadCount, reads + 1);
}

TEST(ReadGroup, TableEntryWithTopByteTouchesNoFile) {
  DatasetShape shape;
  shape.initialGroups = 2;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  UseGroups(b, 2);
  b->groupTable[1] = 0x01000002;
  std::memset(b->groupBuffer.get(), 0xA5, 1024);
  const uint32_t reads = b->groupReadCount;
  EXPECT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), kor::ERR_BAD_TABLE_ENTRY);
  EXPECT_EQ(b->cursor.group(), 0);
  EXPECT_EQ(b->groupReadCount, reads);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(b->groupBuffer[i], 0xA5) << i;
  // Numbers outside the live groups are refused the same way.
  EXPECT_EQ(kor::Code(kor::ReadGroup(b, 3, 1024)), kor::ERR_BAD_TABLE_ENTRY);
}

TEST(ReadGroup, ShortReadIsDiskError) {
  DatasetShape shape;
  shape.initialGroups = 2;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  UseGroups(b, 2);
  ASSERT_TRUE(kortest::SetOpenFileLength(b->dataFile, 1024 + 300));
  EXPECT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), KOR_DISK_ERROR);
  EXPECT_EQ(b->cursor.group(), 0);
}

// A group read before is read from the data file only as far as its used
// bytes were (the writers leave the rest zero), and the buffer's rest is
// zeroed; a group that grew since is read to its end, and a damaged one is
// read again whole and reported by the fault the whole group shows.
TEST(ReadGroup, AGroupSeenBeforeIsReadAsFarAsItsUsedBytesWere) {
  DatasetShape shape;
  shape.initialGroups = 2;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  UseGroups(b, 2);
  const auto small = MakeGroup(1024, {{0xFFFF, "a", "1"}, {0xFFFF, "b", "2"}});
  PutSlot(b, 2, small);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);

  // Bytes past the used ones, which no writer leaves: not read.
  auto marked = small;
  marked[700] = 0x5A;
  PutSlot(b, 2, marked);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), b->groupBuffer.get()));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);

  // Grown past the part read: read whole.
  const auto grown = MakeGroup(1024, {{0xFFFF, "a", std::string(400, 'x')}, {0xFFFF, "b", std::string(400, 'y')}});
  PutSlot(b, 2, grown);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  EXPECT_TRUE(std::equal(grown.begin(), grown.end(), b->groupBuffer.get()));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);

  // Shrunk again, then damaged past the part a read would take: usedBytes
  // ends the group early, and an entry of 3 bytes lies behind it. The
  // whole group's first fault is the entry's length (1), where the part
  // alone would show usedBytes disagreeing (5).
  PutSlot(b, 2, small);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  auto damaged = MakeGroup(
      1024, {{0xFFFF, "a", std::string(294, 'x')}, {0xFFFF, "b", std::string(294, 'y')}, {0xFFFF, "c", "2"}});
  kor::Put16(&damaged[4 + 300 + 300], 3);
  kor::Put16(&damaged[2], 40);
  PutSlot(b, 2, damaged);
  EXPECT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 2001);
  EXPECT_EQ(b->cursor.group(), 0);
}

TEST(ReadGroup, PartialReadNeverBecomesTheBufferedGroup) {
  DatasetShape shape;
  shape.initialGroups = 2;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  UseGroups(b, 2);
  PutSlot(b, 2, MakeGroup(1024, {{0xFFFF, "first", std::string(400, 'p')}, {0xFFFF, "second", "x"}}));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, kor::PARTIAL_READ)), 0);
  EXPECT_EQ(b->cursor.group(), 0);
  EXPECT_EQ(kor::CompareEntryKey(b->groupBuffer.get() + 4, U("first")), 0);
  // A full read of the same group reads it again, whole.
  const uint32_t reads = b->groupReadCount;
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  EXPECT_EQ(b->cursor.group(), 2);
  EXPECT_EQ(b->groupReadCount, reads + 1);
  EXPECT_EQ(kor::CompareEntryKey(b->groupBuffer.get() + 4 + 410, U("second")), 0);
}

TEST(WriteGroup, DirtyBufferIsWrittenWithItsFirstKeyRecord) {
  DatasetShape shape;
  shape.initialGroups = 2;
  FixtureDataset ds(shape);
  auto *b = ds.block();
  UseGroups(b, 2);
  b->groupTable[0] = 2;  // logical group 1 lives in slot 2
  b->groupTable[1] = 1;
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  auto g = MakeGroup(1024, {{1, "Alpha", "piece"}});
  std::memcpy(b->groupBuffer.get(), g.data(), g.size());
  b->groupDirty = 1;
  b->firstKeyChanged = 1;
  const uint32_t writes = b->groupWriteCount;
  // Reading another group first writes the dirty one to its own slot.
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  EXPECT_EQ(b->groupDirty, 0);
  EXPECT_EQ(b->firstKeyChanged, 0);
  EXPECT_EQ(b->groupWriteCount, writes + 2);  // the group and its first-key record
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().data, 2, 1024), std::string(g.begin(), g.end()));
  std::string record = kortest::ReadSlotBytes(ds.paths().firstKey, 2, b->header.firstKeyRecordSize);
  std::string expect(b->header.firstKeyRecordSize, '\0');
  expect[0] = 1;
  expect.replace(2, 5, "Alpha");
  EXPECT_EQ(record, expect);

  b->cursor.DropGroup();
  EXPECT_EQ(kor::Code(kor::WriteGroup(b, kor::CacheShift::kNone)), kor::ERR_BAD_TABLE_ENTRY);
}

TEST(WriteFirstKeyRecord, CutsTheKeyAndWritesNothingWithoutTheFile) {
  DatasetShape shape;
  shape.keyLength = 10;  // records of 13 bytes
  FixtureDataset ds(shape);
  auto *b = ds.block();
  auto g = MakeGroup(1024, {{0xFFFF, "ABCDEFGHIJKLM", "d"}});  // 13 bytes of key
  ASSERT_EQ(kor::Code(kor::WriteFirstKeyRecord(b, g.data(), 1)), 0);
  std::string record = kortest::ReadSlotBytes(ds.paths().firstKey, 1, 13);
  EXPECT_EQ(record, std::string("\xFF\xFF" "ABCDEFGHIJ\0", 13));
  // An empty group: segment 0 and an empty key.
  auto empty = MakeGroup(1024, {});
  ASSERT_EQ(kor::Code(kor::WriteFirstKeyRecord(b, empty.data(), 1)), 0);
  EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().firstKey, 1, 13), std::string(13, '\0'));

  DatasetShape without;
  without.firstKeyFile = false;
  FixtureDataset bare(without);
  const uint32_t writes = bare.block()->groupWriteCount;
  EXPECT_EQ(kor::Code(kor::WriteFirstKeyRecord(bare.block(), g.data(), 1)), 0);
  EXPECT_EQ(bare.block()->groupWriteCount, writes);
  EXPECT_FALSE(kortest::FileExists(bare.paths().firstKey));
}

TEST(LoadFirstGroup, BuffersGroupOneBeforeItsFirstEntry) {
  FixtureDataset ds;
  auto *b = ds.block();
  PutSlot(b, 1, MakeGroup(1024, {{0xFFFF, "a", ""}, {0xFFFF, "b", ""}, {0xFFFF, "c", "ccc"}}));
  EXPECT_EQ(kor::Code(kor::LoadFirstGroup(b)), 0);
  EXPECT_EQ(b->cursor.group(), 1);
  EXPECT_EQ(b->cursor.offset(), 4);
  EXPECT_EQ(b->cursor.pending(), 1);
  EXPECT_EQ(kor::LastEntry(b), 4 + 6 + 6);
  // Bytes put in by hand, not read: the entry offsets of the read go.
  std::memcpy(b->groupBuffer.get(), MakeGroup(1024, {}).data(), 1024);
  kor::DropOffsets(b);
  EXPECT_EQ(kor::LastEntry(b), 4);
}

TEST(EntryComparison, WholeKeysAndTheSegmentRule) {
  auto g = MakeGroup(1024, {{0xFFFF, "AbC", ""}, {2, "abc", ""}, {1, "ab", ""}});
  const uint8_t *whole = g.data() + 4;
  const uint8_t *continuation = g.data() + 12;
  const uint8_t *shorter = g.data() + 20;
  struct {
    const uint8_t *entry;
    const char *key;
    int sign;
    int searchSign;
  } cases[] = {
      {whole, "abc", 0, 0},       {whole, "ABC", 0, 0},     {whole, "abcd", -1, -1},
      {whole, "ab", 1, 1},        {whole, "abd", -1, -1},   {whole, "", 1, 1},
      {continuation, "abc", 0, 1}, {shorter, "ab", 0, 0},   {shorter, "a", 1, 1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sign(kor::CompareEntryKey(c.entry, U(c.key))), c.sign);
    EXPECT_EQ(sign(kor::SearchCompare(c.entry, U(c.key))), c.searchSign);
    const size_t length = std::strlen(c.key);
    EXPECT_EQ(sign(kor::CompareEntryKey(c.entry, U(c.key), length)), c.sign);
    EXPECT_EQ(sign(kor::SearchCompare(c.entry, U(c.key), length)), c.searchSign);
  }
}

// The entry comparison, which folds the shorter of the two keys a word at a
// time and lets the lengths decide the rest, orders every entry as a scan
// byte by byte over the entry's key and the zero-ended key does: every byte
// value (a zero inside a damaged entry's key too) at the edges and inside
// of words, in entries shorter than, as long as and longer than the key.
TEST(EntryComparison, AgreesWithAByteAtATimeScanForEveryByteValue) {
  auto reference = [](const uint8_t *entry, const uint8_t *key) {
    const uint8_t length = entry[4];
    const uint8_t *text = entry + 5;
    const int r = kor::CompareTextByBytes(true, text, length, key, length);
    if (r != 0) return (r > 0) - (r < 0);
    if (std::memchr(text, 0, length) != nullptr) return 1;
    return key[length] == 0 ? 0 : -1;
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  const std::string base = "abcdefghIJKLMNOPqrstuvwx";
  for (size_t entryLength : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}, size_t{24}}) {
    for (size_t keyLength : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{17}, size_t{24}}) {
      for (size_t at = 0; at < entryLength; at += (at < 9 ? 1 : 7)) {
        SCOPED_TRACE(std::to_string(entryLength) + " " + std::to_string(keyLength) + " " + std::to_string(at));
        for (int v = 0; v < 256; ++v) {
          // An entry of exactly its bytes, and a key of exactly its bytes
          // and its zero, so that a read beyond them is caught.
          std::vector<uint8_t> entry(5 + entryLength);
          entry[4] = static_cast<uint8_t>(entryLength);
          std::memcpy(entry.data() + 5, base.data(), entryLength);
          entry[5 + at] = static_cast<uint8_t>(v);
          std::vector<uint8_t> key(keyLength + 1, 0);
          for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<uint8_t>(base[i] ^ 0x20);
          const int want = reference(entry.data(), key.data());
          ASSERT_EQ(sign(kor::CompareEntryKey(entry.data(), key.data())), want) << v;
          ASSERT_EQ(sign(kor::CompareEntryKey(entry.data(), key.data(), keyLength)), want) << v;
        }
      }
    }
  }
}

}  // namespace

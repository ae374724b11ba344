// The notes area of the map header, worked on directly in a hand-made
// control block: layout to the byte, replace, delete, append and listing.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "notes/notes.h"
#include "dataset/dataset.h"

namespace {

using kor::DatasetControlBlock;

using Block = std::unique_ptr<DatasetControlBlock>;

Block NewBlock() {
  Block b(new DatasetControlBlock());  // every plain member zero
  b->self = b.get();
  b->writable = 1;
  b->header.notesUsed = 1;
  b->header.notesCapacity = kor::NOTES_CAPACITY;
  return b;
}

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

int16_t Write(DatasetControlBlock *b, const std::string &name, const std::string &data) {
  return kor::Code(kor::WriteNoteEntry(b, U(name), static_cast<uint32_t>(name.size()), U(data),
                                       static_cast<uint32_t>(data.size())));
}

// Returns the data, or "<code>" when the read fails.
std::string Read(DatasetControlBlock *b, const std::string &name) {
  uint8_t buffer[1024];
  std::memset(buffer, 0xAA, sizeof buffer);
  uint32_t length = 9999;
  int16_t code = kor::Code(kor::ReadNoteEntry(b, U(name), static_cast<uint32_t>(name.size()), buffer, &length));
  if (code != KOR_OK) return "<" + std::to_string(code) + ">";
  EXPECT_EQ(buffer[length], 0) << "data is followed by a zero byte";
  return std::string(reinterpret_cast<char *>(buffer), length);
}

std::string List(DatasetControlBlock *b) {
  uint8_t buffer[1024];
  uint32_t length = 9999;
  EXPECT_TRUE(kor::Ok(kor::ReadNoteEntry(b, nullptr, 0, buffer, &length)));
  return std::string(reinterpret_cast<char *>(buffer), length);
}

std::string Area(DatasetControlBlock *b) {
  return std::string(reinterpret_cast<char *>(b->header.notes), sizeof b->header.notes);
}

// Every byte from the terminating zero byte to the end of the area is zero.
void ExpectCleanTail(DatasetControlBlock *b) {
  int used = b->header.notesUsed;
  ASSERT_GE(used, 1);
  for (size_t i = static_cast<size_t>(used) - 1; i < sizeof b->header.notes; ++i) {
    ASSERT_EQ(b->header.notes[i], 0) << "area byte " << i << " with notesUsed " << used;
  }
}

TEST(NotesArea, EntriesAreLaidOutEndToEnd) {
  Block b = NewBlock();
  ASSERT_EQ(Write(b.get(), "Ab", "xyz"), KOR_OK);
  ASSERT_EQ(Write(b.get(), "C", std::string("\0\1", 2)), KOR_OK);
  std::string expected = std::string("\x02" "Ab" "\x03" "xyz" "\x01" "C" "\x02", 10) +
                         std::string("\0\1", 2) + std::string(1, '\0');
  EXPECT_EQ(Area(b.get()).substr(0, expected.size()), expected);
  EXPECT_EQ(b->header.notesUsed, static_cast<int16_t>(expected.size()));
  EXPECT_EQ(b->headerDirty, 1);
  ExpectCleanTail(b.get());
}

TEST(NotesArea, LargestEntryTakes512Bytes) {
  Block b = NewBlock();
  std::string name(255, 'n'), data(255, 'd');
  ASSERT_EQ(Write(b.get(), name, data), KOR_OK);
  EXPECT_EQ(b->header.notesUsed, 1 + 512);
  EXPECT_EQ(Read(b.get(), name), data);
}

TEST(NotesArea, ArgumentsOutOfRange) {
  Block b = NewBlock();
  struct Case {
    size_t nameLength, dataLength;
    int16_t code;
  } cases[] = {
      {0, 1, KOR_BAD_PARAMETER_VALUE},
      {256, 1, KOR_BAD_PARAMETER_VALUE},
      {1, 256, KOR_BAD_PARAMETER_VALUE},
      {255, 255, KOR_OK},
  };
  for (const Case &c : cases) {
    Block fresh = NewBlock();
    EXPECT_EQ(Write(fresh.get(), std::string(c.nameLength, 'a'), std::string(c.dataLength, 'b')),
              c.code)
        << c.nameLength << "/" << c.dataLength;
  }
  b->writable = 0;
  EXPECT_EQ(Write(b.get(), "a", "b"), KOR_ACCESS_DENIED);
  EXPECT_EQ(b->header.notesUsed, 1);
  EXPECT_EQ(b->headerDirty, 0);
}

TEST(NotesArea, NamesMatchWithoutCaseAndKeepTheirFirstCase) {
  Block b = NewBlock();
  ASSERT_EQ(Write(b.get(), "Colour", "red"), KOR_OK);
  EXPECT_EQ(Read(b.get(), "COLOUR"), "red");
  ASSERT_EQ(Write(b.get(), "COLOUR", "blue"), KOR_OK);
  EXPECT_EQ(Read(b.get(), "colour"), "blue");
  EXPECT_EQ(List(b.get()), "Colour");
  // Same letters, other length: a different note.
  EXPECT_EQ(Read(b.get(), "Colours"), "<1>");
  EXPECT_EQ(Read(b.get(), "Colou"), "<1>");
}

TEST(NotesArea, DeleteAndRewriteMovesANoteToTheEnd) {
  Block b = NewBlock();
  for (const char *n : {"Red", "Green", "Blue"}) ASSERT_EQ(Write(b.get(), n, n), KOR_OK);
  EXPECT_EQ(List(b.get()), "Red,Green,Blue");
  ASSERT_EQ(Write(b.get(), "Green", ""), KOR_OK);
  EXPECT_EQ(List(b.get()), "Red,Blue");
  ExpectCleanTail(b.get());
  EXPECT_EQ(Read(b.get(), "Blue"), "Blue");
  ASSERT_EQ(Write(b.get(), "Green", "again"), KOR_OK);
  EXPECT_EQ(List(b.get()), "Red,Blue,Green");
  EXPECT_EQ(Read(b.get(), "Green"), "again");
  EXPECT_EQ(Write(b.get(), "Purple", ""), KOR_NOT_FOUND);
}

TEST(NotesArea, ReplaceShiftsLaterEntriesBothWays) {
  Block b = NewBlock();
  ASSERT_EQ(Write(b.get(), "a", "1234567890"), KOR_OK);
  ASSERT_EQ(Write(b.get(), "b", "tail"), KOR_OK);
  int16_t before = b->header.notesUsed;
  ASSERT_EQ(Write(b.get(), "a", "12"), KOR_OK);
  EXPECT_EQ(b->header.notesUsed, before - 8);
  ExpectCleanTail(b.get());
  EXPECT_EQ(Read(b.get(), "b"), "tail");
  ASSERT_EQ(Write(b.get(), "a", std::string(200, 'z')), KOR_OK);
  EXPECT_EQ(b->header.notesUsed, before + 190);
  EXPECT_EQ(Read(b.get(), "a"), std::string(200, 'z'));
  EXPECT_EQ(Read(b.get(), "b"), "tail");
  EXPECT_EQ(List(b.get()), "a,b");
}

// Fills the area to notesUsed 1000 with notes named p0, p1, ...
void FillTo1000(DatasetControlBlock *b) {
  int i = 0;
  while (b->header.notesUsed + 2 + 3 + 255 <= 1000) {
    ASSERT_EQ(Write(b, "p" + std::to_string(i++), std::string(255, 'f')), KOR_OK);
  }
  int rest = 1000 - b->header.notesUsed - 2 - 3;  // data bytes of a last 3-byte name
  ASSERT_GT(rest, 0);
  ASSERT_EQ(Write(b, "qqq", std::string(static_cast<size_t>(rest), 'g')), KOR_OK);
  ASSERT_EQ(b->header.notesUsed, 1000);
}

TEST(NotesArea, CapacityIsExactToTheByte) {
  Block b = NewBlock();
  FillTo1000(b.get());
  std::string before = Area(b.get());
  EXPECT_EQ(Write(b.get(), "abcde", "1234567"), KOR_NO_ROOM);  // 14 bytes, 12 free
  EXPECT_EQ(Area(b.get()), before);
  EXPECT_EQ(b->header.notesUsed, 1000);
  ASSERT_EQ(Write(b.get(), "abcde", "1234"), KOR_OK);  // 11 bytes
  EXPECT_EQ(b->header.notesUsed, 1011);
  // One byte is left: growing a note by two is refused, by one accepted.
  before = Area(b.get());
  EXPECT_EQ(Write(b.get(), "abcde", "123456"), KOR_NO_ROOM);
  EXPECT_EQ(Area(b.get()), before);
  EXPECT_EQ(Read(b.get(), "abcde"), "1234");
  ASSERT_EQ(Write(b.get(), "abcde", "12345"), KOR_OK);
  EXPECT_EQ(b->header.notesUsed, 1012);
  EXPECT_EQ(Write(b.get(), "z", "1"), KOR_NO_ROOM);
  // The area still ends in its zero byte inside the 1012 bytes, and the
  // counters behind it are untouched.
  EXPECT_EQ(b->header.notes[1011], 0);
  EXPECT_EQ(b->header.changeCount, 0u);
}

TEST(NotesArea, ListOfAnEmptyAreaIsEmpty) {
  Block b = NewBlock();
  EXPECT_EQ(List(b.get()), "");
  EXPECT_EQ(Read(b.get(), "x"), "<1>");
}

TEST(NotesArea, DamagedAreaIsNeitherOverreadNorChanged) {
  // A capacity far beyond the header, a third entry whose name would run
  // past the header's end, and no terminating zero byte where notesUsed
  // says: reads stop inside the header, changes are refused.
  Block b = NewBlock();
  b->header.notesCapacity = 30000;
  uint8_t *area = reinterpret_cast<uint8_t *>(&b->header) + 44;
  area[0] = 255;
  std::memset(area + 1, 'a', 255);
  area[256] = 255;
  std::memset(area + 257, 'x', 255);
  area[512] = 1;
  area[513] = 'b';
  area[514] = 255;
  std::memset(area + 515, 'y', 255);
  area[770] = 255;
  std::memset(area + 771, 'c', 1068 - 44 - 771);
  b->header.notesUsed = 771;
  EXPECT_EQ(List(b.get()), std::string(255, 'a') + ",b");
  EXPECT_EQ(Read(b.get(), "b"), std::string(255, 'y'));
  EXPECT_EQ(Read(b.get(), std::string(255, 'c')), "<1>");
  std::string before(reinterpret_cast<char *>(area), 1024);
  EXPECT_EQ(Write(b.get(), "new", "data"), KOR_BAD_FILE);
  EXPECT_EQ(Write(b.get(), "b", ""), KOR_BAD_FILE);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 1024), before);
  EXPECT_EQ(b->header.notesUsed, 771);

  Block c = NewBlock();
  c->header.notesUsed = 2000;
  EXPECT_EQ(Write(c.get(), "a", "b"), KOR_BAD_FILE);
  c->header.notesUsed = 0;
  EXPECT_EQ(Write(c.get(), "a", "b"), KOR_BAD_FILE);
  c->header.notesCapacity = -5;
  EXPECT_EQ(List(c.get()), "");
}

TEST(NotesArea, OlderHeaderIsReadToTheHeaderEndButNotWrittenPastTheCounters) {
  // An older header's notes span 1024 bytes: here its last entry reaches
  // into the bytes where the counters now stand.
  Block b = NewBlock();
  b->header.notesCapacity = 1024;
  uint8_t *area = reinterpret_cast<uint8_t *>(&b->header) + 44;
  size_t at = 0;
  for (char name : {'a', 'b', 'c'}) {  // 3 entries of 258 bytes
    area[at] = 1;
    area[at + 1] = static_cast<uint8_t>(name);
    area[at + 2] = 255;
    std::memset(area + at + 3, 'v', 255);
    at += 258;
  }
  area[at] = 1;  // "d" with 245 bytes ends at 1022; the zero byte follows
  area[at + 1] = 'd';
  area[at + 2] = 245;
  std::memset(area + at + 3, 'w', 245);
  area[1022] = 0;
  area[1023] = 0;
  b->header.notesUsed = 1023;
  EXPECT_EQ(List(b.get()), "a,b,c,d");
  EXPECT_EQ(Read(b.get(), "d"), std::string(245, 'w'));
  EXPECT_EQ(Write(b.get(), "e", "1"), KOR_BAD_FILE);
  EXPECT_EQ(b->header.notesUsed, 1023);
}

}  // namespace

// Packing a structure into a PackedRecord: the structure's alignment rules,
// the packed bytes of every type, the format refusals and the size limit.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/packing.h"
#include "packing_support.h"
#include "platform/platform.h"
#include "dataset/dataset.h"

namespace {

using namespace packtest;

// The packed record has no gaps: Integer 1 gives 01 00, Long 2 gives 02 00 00 00, and the string
// gives its 16-bit length 02 00 and then its two bytes, 10 bytes in all.
TEST(Encode, IntegerLongStringExample) {
  IntLongStr rec{};
  std::memset(&rec, 0xEE, sizeof rec);  // the alignment gap must not be read
  rec.i = 1;
  rec.l = 2;
  rec.s = KorStrAlloc("ab", 2);
  Encoded e = Encode(&rec, "%&$");
  EXPECT_EQ(e.rc, KOR_OK);
  EXPECT_EQ(e.bytes, Bytes({0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x61, 0x62}));
  rec.s = Release(rec.s);
}

// Which bytes of a structure each format takes: a buffer of distinct bytes
// shows the alignment of every group (an element's size, 4 for sizes of 8
// and above, 1 for fixed strings).
TEST(Encode, GroupsAreAlignedAsTheStructureLaysThemOut) {
  // A run of structure bytes that goes into the record. Neighbouring fields with no gap between
  // them may share one slice, as the two Integers of "%%&" do.
  struct Slice {
    int offset;
    int length;
    bool fixed;  // a fixed string: its bytes follow a 16-bit length
  };
  struct LayoutCase {
    const char *format;
    std::vector<Slice> slices;
  };
  // For "&#%#" the Long takes 0 to 3 and the Double 4 to 11, since 8-byte elements align only to
  // 4. The Integer follows at 12, and two gap bytes are skipped so that the second Double starts
  // at 16.
  const LayoutCase cases[] = {
      {"%#", {{0, 2, false}, {4, 8, false}}},
      {"%@", {{0, 2, false}, {4, 8, false}}},
      {"%&", {{0, 2, false}, {4, 4, false}}},
      {"%!", {{0, 2, false}, {4, 4, false}}},
      {"%%&", {{0, 4, false}, {4, 4, false}}},
      {"%%%#", {{0, 6, false}, {8, 8, false}}},
      {"R3%&", {{0, 6, false}, {8, 4, false}}},
      {"&#%#", {{0, 12, false}, {12, 2, false}, {16, 8, false}}},
      {"$*3%", {{0, 3, true}, {4, 2, false}}},
      {"%$*3%", {{0, 2, false}, {2, 3, true}, {6, 2, false}}},
      {"%$*1%", {{0, 2, false}, {2, 1, true}, {4, 2, false}}},
      {"$*1&", {{0, 1, true}, {4, 4, false}}},
      {"$*1R2$*2#", {{0, 1, true}, {1, 2, true}, {3, 2, true}, {8, 8, false}}},
  };
  // The buffer itself is aligned to 8, so alignment counted from the address agrees with the
  // offsets in the table. The values run from 0x41 to 0x80; a space among them could be trimmed
  // from the end of a fixed string and spoil the expected length.
  alignas(8) uint8_t buffer[64];
  for (int i = 0; i < 64; ++i) buffer[i] = static_cast<uint8_t>(0x41 + i);  // no spaces
  for (const auto &c : cases) {
    std::string expected;
    for (const auto &slice : c.slices) {
      if (slice.fixed) expected += Bytes({slice.length, 0});
      expected.append(reinterpret_cast<const char *>(buffer + slice.offset), slice.length);
    }
    Encoded e = Encode(buffer, c.format);
    EXPECT_EQ(e.rc, KOR_OK) << c.format;
    EXPECT_EQ(e.bytes, expected) << c.format;
  }
}

TEST(Encode, FixedStringsDropTrailingSpacesOnly) {
  struct FixedCase {
    const char *format;
    std::string text;  // the structure's bytes
    std::string expected;
  };
  const FixedCase cases[] = {
      {"$*5", "ab   ", Bytes({2, 0, 'a', 'b'})},
      {"$*5", "     ", Bytes({0, 0})},
      {"$*5", "  ab ", Bytes({4, 0, ' ', ' ', 'a', 'b'})},
      {"$*5", "a b c", Bytes({5, 0, 'a', ' ', 'b', ' ', 'c'})},
      {"$*4", std::string("a\0\0 ", 4), Bytes({3, 0, 'a', 0, 0})},  // zero bytes are kept
      {"$*3", "a\t ", Bytes({2, 0, 'a', '\t'})},
      {"$*0", "", Bytes({0, 0})},
      {"$*", "", Bytes({0, 0})},
      {"R2$*2", "a  b", Bytes({1, 0, 'a', 2, 0, ' ', 'b'})},
  };
  for (const auto &c : cases) {
    // The bytes behind the text are Z, not spaces or zeros, so a walk that read past the field
    // would show up in the record. This matters most for "$*0" and "$*", which take no bytes and
    // still pack a zero length.
    alignas(4) char structure[16];
    std::memset(structure, 'Z', sizeof structure);
    std::memcpy(structure, c.text.data(), c.text.size());
    Encoded e = Encode(structure, c.format);
    EXPECT_EQ(e.rc, KOR_OK) << c.format << " '" << c.text << "'";
    EXPECT_EQ(e.bytes, c.expected) << c.format << " '" << c.text << "'";
  }
}

TEST(Encode, VariableStringsKeepEveryByte) {
  // The length is given apart from the text because a string may hold zero bytes. A missing handle
  // and an empty string pack alike, as a zero length, so a record cannot tell them apart.
  struct VariableCase {
    const char *text;  // nullptr: no handle
    uint32_t length;
    std::string expected;
  };
  const VariableCase cases[] = {
      {"ab  ", 4, Bytes({4, 0, 'a', 'b', ' ', ' '})},
      {nullptr, 0, Bytes({0, 0})},
      {"", 0, Bytes({0, 0})},
      {"a\0b", 3, Bytes({3, 0, 'a', 0, 'b'})},
      {"\xC4\xFF", 2, Bytes({2, 0, 0xC4, 0xFF})},
  };
  for (const auto &c : cases) {
    alignas(8) KorStr handle = c.text == nullptr ? nullptr : KorStrAlloc(c.text, c.length);
    Encoded e = Encode(&handle, "$");
    EXPECT_EQ(e.rc, KOR_OK);
    EXPECT_EQ(e.bytes, c.expected);
    handle = Release(handle);
  }
}

// The expected record is built field by field, which leaves out the structure's alignment gaps. R
// and A counts multiply: "R2A3%" takes the 2 * 3 = 6 Integers of counted.
TEST(Encode, EveryTypeAndCountInOneRecord) {
  Everything rec{};
  rec.integer = -2;
  rec.longValue = 0x01020304;
  rec.single = 1.5f;
  rec.doubleValue = -0.0;
  rec.currency = INT64_MIN + 1;
  rec.text = KorStrAlloc("xyz", 3);
  std::memcpy(rec.fixed, "hi    ", 6);
  // Each element has its index in both bytes, for instance 0x0303 for i = 3, so a skipped or
  // repeated element changes the record.
  for (int i = 0; i < 6; ++i) rec.counted[i] = static_cast<int16_t>(0x100 * i + i);
  rec.pair[0] = nullptr;
  rec.pair[1] = KorStrAlloc("q", 1);
  Encoded e = Encode(&rec, "%&!#@$$*6R2A3%R2$");
  ASSERT_EQ(e.rc, KOR_OK);
  std::string expected;
  auto raw = [&](const void *p, size_t n) { expected.append(static_cast<const char *>(p), n); };
  raw(&rec.integer, 2);
  raw(&rec.longValue, 4);
  raw(&rec.single, 4);
  raw(&rec.doubleValue, 8);
  raw(&rec.currency, 8);
  expected += Bytes({3, 0, 'x', 'y', 'z', 2, 0, 'h', 'i'});
  raw(rec.counted, 12);
  expected += Bytes({0, 0, 1, 0, 'q'});
  EXPECT_EQ(e.bytes, expected);
  rec.text = Release(rec.text);
  rec.pair[1] = Release(rec.pair[1]);
}

TEST(Encode, FormatRefusals) {
  struct RefusalCase {
    std::string format;
    int16_t expected;
  };
  // The length limit lies between 255 and 256 bytes, whatever the bytes are. A count must be
  // followed directly by its type, so a space or comma after "R2" or "A3" is refused, as are a
  // digit or a star with no mark before it.
  const RefusalCase cases[] = {
      {"", KOR_BAD_FORMAT},
      {std::string(256, ' '), KOR_BAD_FORMAT},
      {std::string(255, '%') + "%", KOR_BAD_FORMAT},
      {"R2 %", KOR_BAD_FORMAT},
      {"A3,%", KOR_BAD_FORMAT},
      {"%Q", KOR_BAD_FORMAT},
      {"%5", KOR_BAD_FORMAT},
      {"%z", KOR_BAD_FORMAT},
      {"%*", KOR_BAD_FORMAT},
  };
  // Even 256 Integers need only 512 bytes, so the refusal of the long format comes from its length
  // and not from the end of the structure.
  alignas(8) uint8_t structure[1024] = {};
  for (const auto &c : cases) {
    Encoded e = Encode(structure, c.format, "old");
    EXPECT_EQ(e.rc, c.expected) << "format of " << c.format.size() << " bytes: " << c.format;
    EXPECT_EQ(e.bytes, "old");  // left as it was
  }
  // A missing format String is refused like an empty one.
  kortest::Str out("old");
  EXPECT_EQ(KorEncode(structure, nullptr, &out), KOR_BAD_FORMAT);
  // Here the variable exists but holds no string, while the call before passes no variable at all.
  KorStr nullFormat = nullptr;
  EXPECT_EQ(KorEncode(structure, &nullFormat, &out), KOR_BAD_FORMAT);
  EXPECT_EQ(out.bytes(), "old");
}

// A count or key mark at the very end of the format, with no type after it, is accepted and yields
// no field. No field means no record: an earlier output stays, and without one the result is
// missing instead of an empty string.
TEST(Encode, FormatsWithoutFieldsLeaveTheOutputAlone) {
  alignas(8) uint8_t structure[16] = {};
  for (const char *format : {" ", "  ,, ", "R2", "X5", "A3"}) {
    Encoded e = Encode(structure, format, "old");
    EXPECT_EQ(e.rc, KOR_OK) << "'" << format << "'";
    EXPECT_EQ(e.bytes, "old");
    Encoded none = Encode(structure, format);
    EXPECT_EQ(none.rc, KOR_OK);
    EXPECT_TRUE(none.missing);
  }
}

TEST(Encode, LongestFormatAndItsEndAccepted) {
  alignas(8) uint8_t structure[512] = {};
  // 254 spaces and one type make 255 bytes, the longest format accepted. The Integer is the last
  // byte, so its two zero bytes prove that the text is read to its end.
  std::string format = std::string(254, ' ') + "%";
  Encoded e = Encode(structure, format);
  EXPECT_EQ(e.rc, KOR_OK);
  EXPECT_EQ(e.bytes, Bytes({0, 0}));
  // 255 bytes of fields: the whole text is read.
  Encoded many = Encode(structure, std::string(255, '%'));
  EXPECT_EQ(many.rc, KOR_OK);
  EXPECT_EQ(many.bytes.size(), 510u);
}

// Digits after X or M belong to the mark and are not a repeat count: "X10%%" still packs two
// Integers. Unpacking is stricter about M, and KorDecode refuses "M%" with KOR_BAD_FORMAT.
TEST(Encode, MarksOfKeysAndLetterMAreSkipped) {
  alignas(4) int16_t values[2] = {7, 8};
  for (const char *format : {"X10%%", "M%M12%", "m3R2%", "%x%"}) {
    Encoded e = Encode(values, format);
    EXPECT_EQ(e.rc, KOR_OK) << format;
    EXPECT_EQ(e.bytes, Bytes({7, 0, 8, 0})) << format;
  }
}

TEST(Encode, PackedTotalIsLimited) {
  // One string field packs to its length + 2 bytes.
  for (uint32_t length : {65498u, 65499u, 70000u}) {
    std::string text(length, 'k');
    alignas(8) KorStr handle = KorStrAlloc(text.data(), length);
    Encoded e = Encode(&handle, "$", "old");
    // 65498 bytes and the 2-byte length make 65500, the largest of these records to fit; 65499 is
    // already one too many. The length check below, 0xFFDA, holds for 65498 only.
    if (length + 2 <= kor::MAX_PACKED_LENGTH) {
      EXPECT_EQ(e.rc, KOR_OK);
      ASSERT_EQ(e.bytes.size(), length + 2u);
      EXPECT_EQ(e.bytes.substr(0, 2), Bytes({0xDA, 0xFF}));  // 65498
    } else {
      EXPECT_EQ(e.rc, KOR_BAD_FORMAT) << length;
      EXPECT_EQ(e.bytes, "old");
    }
    handle = Release(handle);
  }
  // Many small fields pass the limit too: 32751 empty strings make 65502.
  std::vector<char> spaces(40000, ' ');
  // Each one-space field trims to an empty string and packs to 2 bytes, so 32750 of them make
  // 65500. The 40000 spaces cover both counts, which leaves the packed total as the only reason
  // for a refusal.
  Encoded fields = Encode(spaces.data(), "R32750$*1");
  EXPECT_EQ(fields.rc, KOR_OK);
  EXPECT_EQ(fields.bytes.size(), 65500u);
  Encoded over = Encode(spaces.data(), "R32751$*1");
  EXPECT_EQ(over.rc, KOR_BAD_FORMAT);
  // A huge count stops at the limit instead of walking on.
  Encoded huge = Encode(spaces.data(), "R65535A65535$*0");
  // A "$*0" field takes no room in the structure, so running out of memory can never end this
  // walk. Only the packed total does, after some 32750 of the 65535 * 65535 elements.
  EXPECT_EQ(huge.rc, KOR_BAD_FORMAT);
}

TEST(Encode, StructureThatCannotBeLocated) {
  kortest::Str fmt("%");
  kortest::Str out("old");
  EXPECT_EQ(KorEncode(nullptr, &fmt, &out), kor::ERR_NO_MEMORY_REGION);
  long page = sysconf(_SC_PAGESIZE);
  // Mapping a page and unmapping it again gives a well-formed address with no memory behind it.
  // Nothing may map memory between munmap and KorEncode, since the system could hand out the same
  // address again.
  void *gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(munmap(gone, page), 0);
  EXPECT_EQ(KorEncode(gone, &fmt, &out), kor::ERR_NO_MEMORY_REGION);
  EXPECT_EQ(out.bytes(), "old");
}

// Structure and format are both valid here, so the error can come only from the missing output.
TEST(Encode, MissingOutputVariable) {
  alignas(4) int16_t value = 3;
  kortest::Str fmt("%");
  EXPECT_EQ(KorEncode(&value, &fmt, nullptr), KOR_BAD_PARAMETER_VALUE);
}

TEST(PackRecord, ResultIsLengthPrefixed) {
  alignas(4) int16_t values[2] = {0x0102, 0x0304};
  kor::OwnedBytes record;
  ASSERT_EQ(kor::PackRecord(values, "R2%", &record), kor::Status::kOk);
  ASSERT_EQ(record.size(), 6u);
  // The prefix counts the data without itself: 4 for two Integers, in a result of 6 bytes.
  // KorEncode's output, by contrast, starts directly with the first field.
  const uint8_t expected[] = {4, 0, 0x02, 0x01, 0x04, 0x03};
  EXPECT_EQ(0, std::memcmp(record.get(), expected, sizeof expected));

  // A result held before is replaced, also by no record at all.
  EXPECT_EQ(kor::PackRecord(values, " ,", &record), kor::Status::kOk);
  EXPECT_TRUE(record.empty());  // no field, no record
  ASSERT_EQ(kor::PackRecord(values, "R2%", &record), kor::Status::kOk);
  // A failed call empties the result too, unlike KorEncode, which leaves the caller's old output
  // in place.
  EXPECT_EQ(kor::PackRecord(values, "Q", &record), kor::Status::kBadFormat);
  EXPECT_TRUE(record.empty());
}

TEST(AlignAndCopy, AlignsThenCopiesEitherWay) {
  alignas(8) uint8_t structure[32] = {};
  uint8_t buffer[32];
  for (int i = 0; i < 32; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
  struct AlignCase {
    uint32_t size;
    int start;
    int aligned;
  };
  // The alignment is the element's size, but 4 for sizes of 8 and above.
  const AlignCase cases[] = {{1, 3, 3}, {2, 3, 4}, {2, 4, 4}, {4, 1, 4},
                             {4, 5, 8}, {8, 1, 4}, {8, 4, 4}, {8, 5, 8}};
  // Starts 1 and 4 with size 8 show the cap: both give 4, where alignment to 8 would give 8. The
  // count of 3 is passed along but must not move either cursor.
  for (const auto &c : cases) {
    uint8_t *cursor = structure + c.start;
    uint8_t *in = buffer;
    kor::AlignAndCopy(c.size, &cursor, &in, 3, kor::CopyDirection::kAlignOnly);
    EXPECT_EQ(cursor - structure, c.aligned) << c.size << " from " << c.start;
    EXPECT_EQ(in, buffer);  // aligning alone moves nothing else
  }
  // Unpacking copies into the structure, packing back out; both cursors
  // advance.
  uint8_t *cursor = structure + 1;
  uint8_t *in = buffer;
  // The cursor goes from 1 up to 2, then three 2-byte elements take it to 8. The gap byte at 1
  // keeps its zero, and the packed side, which is never aligned, advances by just the 6 bytes
  // copied.
  kor::AlignAndCopy(2, &cursor, &in, 3, kor::CopyDirection::kUnpack);
  EXPECT_EQ(cursor, structure + 8);
  EXPECT_EQ(in, buffer + 6);
  EXPECT_EQ(structure[1], 0);
  EXPECT_EQ(0, std::memcmp(structure + 2, buffer, 6));
  uint8_t out[8] = {};
  uint8_t *source = structure + 1;
  uint8_t *outCursor = out;
  // The structure's cursor stays the first argument when packing; only the direction of the copy
  // turns round. Starting at 1 again, it skips the same gap byte and returns the 6 bytes unpacked
  // above.
  kor::AlignAndCopy(2, &source, &outCursor, 3, kor::CopyDirection::kPack);
  EXPECT_EQ(outCursor, out + 6);
  EXPECT_EQ(0, std::memcmp(out, buffer, 6));
}

}  // namespace

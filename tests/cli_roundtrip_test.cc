// A dump of a dataset holding every field type, long and binary strings,
// records that do not follow the definitions, notes and dictionary entries,
// loaded into a new dataset, gives back the same bytes everywhere.
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::ReadFileBytes;
using kortest::Str;
using kortest::TempDir;
using kortest::WriteFileBytes;

// Nine fields, in the order the Packed chains below write them: integers of 2 and 4 bytes, floats
// of 4 and 8, an 8-byte scaled integer, then four strings. The CSV headers and field numbers in
// these tests depend on this list, and every copy must be created with it.
const char *const DEFS = "%,&,!,#,@,$,$*12,X16$,X$*6";

// Builds a packed record field by field.
struct Packed {
  std::string bytes;
  // Appends the low byte first, whatever the byte order of the machine. The callers cast to
  // unsigned before widening, so a negative number keeps just its own bits: I16(-32768) becomes
  // 0x8000 and is written as 00 80.
  Packed &Raw(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
    return *this;
  }
  Packed &I16(int16_t v) { return Raw(static_cast<uint16_t>(v), 2); }
  Packed &I32(int32_t v) { return Raw(static_cast<uint32_t>(v), 4); }
  // The bits are copied, not converted, so the sign of -0.0 and the payload of a NaN reach the
  // record.
  Packed &F32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return Raw(bits, 4);
  }
  Packed &F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return Raw(bits, 8);
  }
  Packed &I64(int64_t v) { return Raw(static_cast<uint64_t>(v), 8); }
  // A string is its length in 2 bytes, then its bytes, so "fixed6" begins 06 00. Fixed strings are
  // written the same way, without padding. The length must stay below 65,536; the longest used
  // here is 60,000.
  Packed &S(const std::string &s) {
    Raw(s.size(), 2);
    bytes += s;
    return *this;
  }
};

// 7 is odd, so every full run of 256 bytes holds each byte value once, and i / 256 shifts each run
// so that pieces put back in the wrong order would show. It begins 00 07 0E, which
// DumpShowsTypedValues looks for.
std::string AllBytes(size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// A dataset opened through the library itself, to store and read back the
// exact bytes without the tool.
struct Lib {
  // The dataset is opened in exclusive mode and closed by the destructor, so the tests let a Lib
  // go out of scope before they run the tool on the same dataset.
  KorHandle h = 0;
  explicit Lib(const std::string &path) {
    Str name(path);
    int16_t cache = 0, mode = MODE_EXCLUSIVE;
    EXPECT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK) << path;
  }
  ~Lib() { KorClose(&h); }
  // A failed ASSERT returns from this method only; the caller goes on to its next call and the
  // test is still marked as failed.
  void Put(const std::string &key, const std::string &packed) {
    Str k(key), r(packed);
    int16_t options = PUT_PACKED;
    ASSERT_EQ(KorPut(&h, &k, &r, &options), KOR_OK) << key;
  }
  void Note(const std::string &name, const std::string &text) {
    Str n(name), t(text);
    ASSERT_EQ(KorWriteNote(&h, &n, &t), KOR_OK) << name;
  }
  void Dict(const std::string &name, const std::string &text) {
    Str n(name), t(text);
    ASSERT_EQ(KorWriteDict(&h, &n, &t), KOR_OK) << name;
  }
  // Walks key 0 from its beginning to its end and gathers the records by primary key, so two
  // datasets can be compared whatever the order of their loading.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> all;
    int16_t key = 0;
    EXPECT_EQ(KorBOF(&h, &key), KOR_OK);
    Str value, found, primary, record;
    int16_t options = GET_NEXT | RETURN_PACKED;
    for (;;) {
      int16_t code = KorGet(&h, &key, &options, &value, &found, &primary, &record);
      if (code == KOR_NOT_FOUND) break;
      EXPECT_TRUE(code == KOR_OK || code == 765) << code;
      // Any other code has already failed the test; leaving the loop keeps a lasting error from
      // repeating forever.
      if (code != KOR_OK && code != 765) break;
      // Code 765 counts as a record that was found but holds no bytes. The record variable is
      // reused from turn to turn, so an empty string is stored explicitly instead of what it
      // holds.
      all[primary.bytes()] = code == 765 ? std::string() : record.bytes();
    }
    return all;
  }
  std::string NoteText(const std::string &name) {
    Str n(name), t;
    // The marker keeps a note that cannot be read apart from one whose text is empty.
    return KorReadNote(&h, &n, &t) == KOR_OK ? t.bytes() : "(missing)";
  }
  // Entries are kept in a list, in the order the library gives them, so comparing two results
  // compares the order as well as the names and texts. The first code other than KOR_OK ends the
  // walk.
  std::vector<std::pair<std::string, std::string>> DictEntries() {
    std::vector<std::pair<std::string, std::string>> all;
    EXPECT_EQ(KorSetDictBof(&h), KOR_OK);
    int16_t options = DICT_NEXT;
    for (;;) {
      Str name, text;
      if (KorReadDict(&h, &name, &text, &options) != KOR_OK) break;
      all.emplace_back(name.bytes(), text.bytes());
    }
    return all;
  }
};

// Makes the values that are awkward to write as literals, such as FloatBits(1), the smallest float
// above zero, which a dump shows as 1e-45.
float FloatBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
double DoubleBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Each test gets a fresh SRC with 13 records, 5 notes and 4 dictionary entries. The tests check
// these counts, so a record added here changes the 13, the 16 and the 17 below.
class CliRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Tool(dir.path(),
                  {"create", "SRC", "--defs", DEFS, "--key-length", "20", "--group-size", "2048"});
    ASSERT_EQ(r.status, 0) << Said(r);
    Lib src(dir.File("SRC"));
    // Every number is at its upper end, and three strings fill their definitions exactly, with 12,
    // 16 and 6 bytes. The largest 8-byte integer shows as 922337203685477.5807, as that field
    // counts ten-thousandths.
    src.Put("MAX", Packed{}
                       .I16(32767)
                       .I32(INT32_MAX)
                       .F32(FLT_MAX)
                       .F64(DBL_MAX)
                       .I64(INT64_MAX)
                       .S("")
                       .S("abcdefghijkl")
                       .S("sixteen-bytes-ok")
                       .S("fixed6")
                       .bytes);
    // The integers are at their lowest, while the floats are the smallest above zero, where a
    // printer that rounds too early would give 0.
    src.Put("MIN", Packed{}
                       .I16(-32768)
                       .I32(INT32_MIN)
                       .F32(FloatBits(1))
                       .F64(DoubleBits(1))
                       .I64(INT64_MIN)
                       .S("x")
                       .S("")
                       .S("")
                       .S("")
                       .bytes);
    // -0.0 compares equal to 0.0, so only its bytes, or its text, can show that the sign was lost.
    // The spaces around the first string must survive as well.
    src.Put("SIGNS", Packed{}
                         .I16(-1)
                         .I32(-1)
                         .F32(-0.0f)
                         .F64(-0.0)
                         .I64(-1)
                         .S(" lead and trail ")
                         .S("a")
                         .S("b")
                         .S("c")
                         .bytes);
    // The bit patterns are plus infinity for the float and minus infinity for the double. JSON has
    // no number for either, so the dump writes them as strings.
    src.Put("INFINITE", Packed{}
                            .I16(0)
                            .I32(0)
                            .F32(FloatBits(0x7F800000))
                            .F64(DoubleBits(0xFFF0000000000000))
                            .I64(0)
                            .S("")
                            .S("")
                            .S("")
                            .S("")
                            .bytes);
    // The plain quiet NaNs, which the dump writes as just "NaN".
    src.Put("NANS", Packed{}
                        .I16(0)
                        .I32(0)
                        .F32(FloatBits(0x7FC00000))
                        .F64(DoubleBits(0x7FF8000000000000))
                        .I64(0)
                        .S("")
                        .S("")
                        .S("")
                        .S("")
                        .bytes);
    // NaNs with other bits: the float has its sign set and a payload of 0x123, the double has its
    // quiet bit clear. Plain "NaN" would lose that, so the dump adds the bits, as in
    // "NaN:0xFFC00123".
    src.Put("NAN-PAYLOADS", Packed{}
                                .I16(0)
                                .I32(0)
                                .F32(FloatBits(0xFFC00123))
                                .F64(DoubleBits(0x7FF0000000000001))
                                .I64(0)
                                .S("")
                                .S("")
                                .S("")
                                .S("")
                                .bytes);
    // 0.1 has no exact binary form, so its short text must read back to the same bits, for each
    // width. The strings hold UTF-8 characters of one to four bytes. "B" stands in a literal of
    // its own because a hex escape takes in every hex digit that follows it.
    src.Put("DECIMALS", Packed{}
                            .I16(7)
                            .I32(123456)
                            .F32(0.1f)
                            .F64(0.1)
                            .I64(123456789)
                            .S("e\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")
                            .S("\xC3\x80"
                               "B")
                            .S("Z\xC3\xBCrich")
                            .S("\xC3\xA9t\xC3\xA9")
                            .bytes);
    // Long and binary: every byte value, zero bytes and backslashes among
    // them, in a string long enough to be cut into several pieces.
    src.Put("LONG", Packed{}
                        .I16(1)
                        .I32(2)
                        .F32(3)
                        .F64(4)
                        .I64(5)
                        .S(AllBytes(60000))
                        .S("\\x41\\")
                        .S("bin\xFF")
                        .S("q\"\\")
                        .bytes);
    // The key is split after \xFF because the b of "binary" would be read as a third hex digit.
    // The record is only the 2 bytes 01 00, and a dump must show one field, not nine.
    src.Put(
        "K\xFF"
        "binary key",
        Packed{}.I16(1).bytes);  // ends after its first field
    src.Put("EMPTY", "");        // a record of 0 bytes
    // Records whose bytes do not follow the definitions (the library stores
    // them as long as their secondary keys can be taken).
    std::string whole = Packed{}.I16(1).I32(2).F32(3).F64(4).I64(5).S("").S("").S("").S("").bytes;
    // The nine fields take 34 bytes (26 for the numbers, 8 for the lengths of four empty strings),
    // so these two records run 2 bytes and 1 byte past the last field. A dump has to give them as
    // raw bytes.
    src.Put("RAW", whole + "\x01\x02");
    src.Put("ONE-EXTRA", whole + "!");
    // Field 7 holds at most 12 bytes and is given 13, so the record is well formed in its lengths
    // but breaks the definition.
    src.Put("TOO-LONG-FIXED",
            Packed{}.I16(1).I32(2).F32(3).F64(4).I64(5).S("").S(std::string(13, 'f')).bytes);
    src.Note("Colour", "red");
    src.Note("a,b", "x");  // a comma inside a name
    src.Note("a", "y");
    // The length is passed because the text begins with a zero byte, where a plain literal would
    // end.
    src.Note("bin", std::string("\0\xFF\x01 z", 5));
    // A lone E9 byte is not valid UTF-8, so this tests a name, not just a text, that JSON cannot
    // hold as it stands.
    src.Note("n\xE9", "v");
    src.Dict("alpha", AllBytes(60000));
    src.Dict("Beta", "");
    src.Dict("\xFFname", "t");
    src.Dict("with,comma", "c");
  }

  TempDir dir;
};

TEST_F(CliRoundTripTest, LoadedCopyHoldsTheSameBytes) {
  auto r = Tool(dir.path(), {"dump", "SRC", "-o", "src.jsonl"});
  ASSERT_EQ(r.status, 0) << Said(r);
  // No --group-size here, unlike SRC: the copy has to match in content, not in how it was created.
  r = Tool(dir.path(), {"create", "DST", "--defs", DEFS, "--key-length", "20"});
  ASSERT_EQ(r.status, 0) << Said(r);
  r = Tool(dir.path(), {"load", "DST", "src.jsonl"});
  ASSERT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.err.find("loaded 13 records, 5 notes, 4 dictionary entries"), std::string::npos)
      << r.err;

  // A second dump, of the copy, is the same text.
  r = Tool(dir.path(), {"dump", "DST", "-o", "dst.jsonl"});
  ASSERT_EQ(r.status, 0) << Said(r);
  std::string first = ReadFileBytes(dir.File("src.jsonl")),
              second = ReadFileBytes(dir.File("dst.jsonl"));
  // Both texts are compared from their first line break on. The opening lines are left out, as the
  // two datasets differ in name and in the options they were created with.
  EXPECT_EQ(first.substr(first.find('\n')), second.substr(second.find('\n')));

  // Opened only now, after the last run of the tool. The stored bytes are compared directly, which
  // catches a loss that both dumps would show in the same way.
  Lib src(dir.File("SRC")), dst(dir.File("DST"));
  auto before = src.Records(), after = dst.Records();
  EXPECT_EQ(before.size(), 13u);
  EXPECT_EQ(after.size(), before.size());
  // With equal sizes, finding every key of the source in the copy also proves that the copy has no
  // others.
  for (const auto &[key, bytes] : before) {
    ASSERT_TRUE(after.count(key)) << key;
    EXPECT_EQ(after[key], bytes) << "record " << key;
  }
  for (const char *name : {"Colour", "a,b", "a", "bin", "n\xE9"})
    EXPECT_EQ(dst.NoteText(name), src.NoteText(name)) << name;
  EXPECT_EQ(dst.DictEntries(), src.DictEntries());
}

// The CSV form of the same records loads back byte for byte: every field
// type at its extremes, every byte value in a long string, records that end
// early or do not follow the definitions, and a literal backslash kept
// apart from an escaped byte.
TEST_F(CliRoundTripTest, CsvLoadsBackTheSameBytes) {
  {
    // The inner block closes SRC before the tool dumps it.
    Lib src(dir.File("SRC"));
    // TEXT holds a real backslash followed by x, E and 9, while BYTES holds the single byte E9. In
    // the CSV the backslash is doubled, giving caf\\xE9, and the byte becomes caf\xE9, so the
    // loader can tell them apart.
    src.Put("TEXT", Packed{}.I16(1).I32(2).F32(3).F64(4).I64(5).S("caf\\xE9").bytes);
    src.Put("BYTES", Packed{}.I16(1).I32(2).F32(3).F64(4).I64(5).S("caf\xE9").bytes);
    // A comma, quotes and a line break in one string, then an empty string. The row must show the
    // empty string as "" and the three fields after it, which the record does not have, as bare
    // empty cells.
    src.Put("LINES", Packed{}.I16(1).I32(2).F32(3).F64(4).I64(5).S("a,\"b\"\r\nc").S("").bytes);
  }
  auto r = Tool(dir.path(), {"dump", "SRC", "--format", "csv", "-o", "src.csv"});
  ASSERT_EQ(r.status, 0) << Said(r);
  std::string csv = ReadFileBytes(dir.File("src.csv"));
  EXPECT_NE(csv.find("\nTEXT,1,2,3.0,4.0,0.0005,caf\\\\xE9,,,,\n"), std::string::npos)
      << csv.substr(0, 3000);
  EXPECT_NE(csv.find("\nBYTES,1,2,3.0,4.0,0.0005,caf\\xE9,,,,\n"), std::string::npos);
  // The comma and the quotes put the cell in quotes, with the inner quotes doubled; the line break
  // is written as \x0D\x0A.
  EXPECT_NE(csv.find("\nLINES,1,2,3.0,4.0,0.0005,\"a,\"\"b\"\"\\x0D\\x0Ac\",\"\",,,\n"),
            std::string::npos);
  // 13 records from SetUp and the 3 added above, with the header. Counting lines works because
  // line breaks inside strings are escaped.
  EXPECT_EQ(clitest::Lines(csv).size(), 17u);  // one line a record, and the header
  r = Tool(dir.path(), {"create", "DST", "--defs", DEFS, "--key-length", "20"});
  ASSERT_EQ(r.status, 0) << Said(r);
  r = Tool(dir.path(), {"load", "DST", "src.csv"});
  ASSERT_EQ(r.status, 0) << Said(r);
  // A CSV file carries records only, so the notes and dictionary entries of SRC do not arrive.
  EXPECT_NE(r.err.find("loaded 16 records, 0 notes, 0 dictionary entries"), std::string::npos)
      << r.err;
  r = Tool(dir.path(), {"dump", "DST", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared with EXPECT_TRUE so that a failure does not print both texts, which hold a string of
  // 60,000 bytes. The header counts here, unlike in the JSON test.
  EXPECT_TRUE(r.out == csv) << "the copy's CSV differs from the first";
  Lib src(dir.File("SRC")), dst(dir.File("DST"));
  auto before = src.Records(), after = dst.Records();
  EXPECT_EQ(after.size(), before.size());
  for (const auto &[key, bytes] : before) {
    ASSERT_TRUE(after.count(key)) << key;
    EXPECT_EQ(after[key], bytes) << "record " << key;
  }
}

// Each row breaks one rule, and the tool must name the line and the reason. Cells are counted from
// the key and fields from the one after it, so the sixth value is "cell 7" in the messages about
// quotes and "field 6" in the one about a backslash.
TEST_F(CliRoundTripTest, CsvLinesThatDoNotFitAreRefused) {
  Result made = Tool(dir.path(), {"create", "DST", "--defs", DEFS, "--key-length", "20"});
  ASSERT_EQ(made.status, 0) << Said(made);
  const std::string header =
      "key,field1,field2,field3,field4,field5,field6,field7,field8,field9,raw\n";
  struct Case {
    std::string row, reason;
  } cases[] = {
      {"A,1", "it has 2 cells; the header has 11"},
      {"A,1,,3,4,5,x,,,,", "field 3 (Single) holds a value, but field 2 before it is empty"},
      {"A,x,,,,,,,,,", "field 1 (Integer) must be a whole number"},
      {"A,1,2,3,4,5,\"x,,,,,", "cell 7 opens a quote that does not close"},
      {"A,1,2,3,4,5,\"x\"y,,,,", "cell 7 has text after its closing quote"},
      {"A,1,2,3,4,5,a\\qb,,,,", "field 6 (String) holds a backslash that is neither"},
      {"A,1,,,,,,,,,0100", "it has both fields and raw bytes"},
      {"A,,,,,,,,,,0G", "its raw cell must be"},
      {"A,1,2,3,4,5,x,1234567890123,,,", "field 7 (fixed String of 12 bytes) has 13 bytes"},
  };
  for (const Case &c : cases) {
    WriteFileBytes(dir.File("in.csv"), header + c.row + "\n");
    Result r = Tool(dir.path(), {"load", "DST", "in.csv"});
    EXPECT_EQ(r.status, 1) << c.row << "\n" << Said(r);
    EXPECT_NE(r.err.find("line 2: refused: " + c.reason), std::string::npos) << c.row << "\n"
                                                                             << r.err;
  }
  // A file whose header is not this dataset's is refused whole.
  WriteFileBytes(dir.File("other.csv"), "key,field1,raw\nA,1,\n");
  Result r = Tool(dir.path(), {"load", "DST", "other.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 1: a CSV file of this dataset begins with the header"),
            std::string::npos)
      << r.err;
  // Checked once, after all the loads: no refused row may have left a record behind. The temporary
  // Lib stays open until the whole expression is done.
  EXPECT_TRUE(Lib(dir.File("DST")).Records().empty());
}

TEST_F(CliRoundTripTest, DumpShowsTypedValues) {
  auto r = Tool(dir.path(), {"dump", "SRC", "--records-only"});
  ASSERT_EQ(r.status, 0) << Said(r);
  // Maps each key, exactly as the dump writes it, to its whole line.
  std::map<std::string, std::string> line;
  for (const std::string &l : clitest::Lines(r.out)) {
    // The key's text starts 6 characters on, after "key": with its quotes, and ends before the
    // comma and quote that open the next member. It keeps its own quotes, so the cases look up
    // "MAX" with them, and a binary key as a whole {"escaped":...} object.
    size_t at = l.find("\"key\":");
    if (at == std::string::npos) continue;
    size_t end = l.find(",\"", at);
    line[l.substr(at + 6, end - at - 6)] = l;
  }
  // LONG appears twice to check both ends of its line. Its field of backslashes is an ordinary
  // JSON string, while the one ending in byte FF is wrapped in an "escaped" object, which tells a
  // loader to decode \xFF.
  struct Case {
    const char *key, *expected;
  } cases[] = {
      {"\"MAX\"",
       "\"fields\":[32767,2147483647,3.4028235e+38,1.7976931348623157e+308,"
       "\"922337203685477.5807\",\"\",\"abcdefghijkl\",\"sixteen-bytes-ok\",\"fixed6\"]"},
      {"\"MIN\"", "[-32768,-2147483648,1e-45,5e-324,\"-922337203685477.5808\","},
      {"\"SIGNS\"", "[-1,-1,-0.0,-0.0,\"-0.0001\",\" lead and trail \","},
      {"\"INFINITE\"", "[0,0,\"Infinity\",\"-Infinity\",\"0.0000\","},
      {"\"NANS\"", "[0,0,\"NaN\",\"NaN\","},
      {"\"NAN-PAYLOADS\"", "[0,0,\"NaN:0xFFC00123\",\"NaN:0x7FF0000000000001\","},
      {"\"DECIMALS\"",
       "[7,123456,0.1,0.1,\"12345.6789\",\"e\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\","},
      {"\"LONG\"", "{\"escaped\":\"\\u0000\\u0007\\u000e"},
      {"\"LONG\"", "\"\\\\x41\\\\\",{\"escaped\":\"bin\\\\xFF\"},\"q\\\"\\\\\"]"},
      {"{\"escaped\":\"K\\\\xFFbinary key\"}", "\"fields\":[1]"},
      {"\"EMPTY\"", "\"fields\":[]"},
      {"\"RAW\"", "00000000000000000102\""},
      {"\"ONE-EXTRA\"",
       "\"raw\":\"0100020000000000404000000000000010400500000000000000000000000000000021\""},
      {"\"TOO-LONG-FIXED\"", "\"raw\":"},
  };
  for (const Case &c : cases) {
    // Checked first because looking up a missing key with [] would add an empty line to the map.
    ASSERT_TRUE(line.count(c.key)) << c.key << "\n" << r.out.substr(0, 2000);
    EXPECT_NE(line[c.key].find(c.expected), std::string::npos)
        << c.key << ": " << line[c.key].substr(0, 400);
  }
}

TEST_F(CliRoundTripTest, CsvHoldsOneRowPerRecord) {
  auto r = Tool(dir.path(), {"dump", "SRC", "--format", "csv"});
  ASSERT_EQ(r.status, 0) << Said(r);
  auto lines = clitest::Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "key,field1,field2,field3,field4,field5,field6,field7,field8,field9,raw");
  // Empty strings are "", so that they differ from the fields of a record
  // that ends early.
  EXPECT_NE(
      r.out.find("\nMIN,-32768,-2147483648,1e-45,5e-324,-922337203685477.5808,x,\"\",\"\",\"\",\n"),
      std::string::npos)
      << r.out.substr(0, 1500);
  // A string with spaces at its ends is quoted, while a, b and c are not. The closing comma leaves
  // the raw cell empty, as the fields say everything.
  EXPECT_NE(r.out.find("\nSIGNS,-1,-1,-0.0,-0.0,-0.0001,\" lead and trail \",a,b,c,\n"),
            std::string::npos);
  // Nine empty field cells, then the raw cell. Its first bytes are the integer 1 (01 00) and the
  // start of the 4-byte 2 (02 00).
  EXPECT_NE(r.out.find("\nRAW,,,,,,,,,,01000200"), std::string::npos);
  EXPECT_EQ(r.out.find("notes"), std::string::npos);
}

}  // namespace

// Loading refuses malformed and unfitting lines one by one, with their line
// numbers and reasons, and never stores part of a line.
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::TempDir;
using kortest::WriteFileBytes;

// Integer, Long, fixed String of 4, a secondary key of at most 5 bytes,
// Currency.
const char *const DEFS = "%,&,$*4,X5$,@";

// The values fit DEFS field by field: 1 and 2 are in range, "abcd" fills the fixed 4 bytes, "k" is
// within the 5-byte secondary key, and the Currency is a string. The key is pasted in unescaped,
// so it must need no JSON escaping. Callers add the line end.
std::string Good(const std::string &key) {
  return "{\"type\":\"record\",\"key\":\"" + key + "\",\"fields\":[1,2,\"abcd\",\"k\",\"1.5\"]}";
}

// Googletest builds a new fixture object for each test, so every test starts with its own folder
// and an empty dataset D.
class CliLoadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The key length of 10 is what makes the
  // 11-byte key ELEVEN-BYTE a refused one.
  void SetUp() override {
    auto r = Tool(dir.path(), {"create", "D", "--defs", DEFS, "--key-length", "10"});
    ASSERT_EQ(r.status, 0) << Said(r);
  }
  // Each call writes in.jsonl anew, so line numbers in the messages start again at 1. The status
  // and messages are returned unchecked, since many callers expect refusals.
  Result Load(const std::string &text, std::vector<std::string> options = {}) {
    WriteFileBytes(dir.File("in.jsonl"), text);
    std::vector<std::string> args{"load", "D", "in.jsonl"};
    args.insert(args.end(), options.begin(), options.end());
    return Tool(dir.path(), args);
  }
  // Judges by the exit status of get alone, so any failure of get reads as "not stored".
  bool Stored(const std::string &key) { return Tool(dir.path(), {"get", "D", key}).status == 0; }

  TempDir dir;
};

TEST_F(CliLoadTest, EachBadLineIsRefusedWithItsNumberAndReason) {
  struct Case {
    // The reason is only a piece of the expected message, looked for within the line that reports
    // this case.
    std::string line, reason;
  } cases[] = {
      {"not json", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {"{\"key\":\"A\",\"fields\":[]}", "no \"type\""},
      {"{\"type\":\"bogus\"}", "unknown \"type\" 'bogus'"},
      {"{\"type\":\"record\",\"fields\":[]}", "needs a \"key\""},
      {"{\"type\":\"record\",\"key\":\"A\"}", "either \"fields\" or \"raw\""},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,\"ab\",\"k\",\"1\",6]}",
       "it has 6 fields; the definitions describe 5"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[40000]}",
       "field 1 (Integer) must be a whole number from -32768 to 32767"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1.5]}",
       "field 1 (Integer) must be a whole number"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2147483648]}",
       "field 2 (Long) must be a whole number"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,\"abcde\"]}",
       "field 3 (fixed String of 4 bytes) has 5 bytes"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,\"ab\",\"sixsix\"]}",
       "field 4 (String) has 6 bytes; it is secondary key 4, whose values are at most 5 bytes"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,\"ab\",\"a\\u0001\"]}",
       "holds the byte 0x01"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,\"ab\",\"k\",\"1.23456\"]}",
       "field 5 (Currency) must be"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,\"ab\",\"k\",1.5]}",
       "field 5 (Currency) must be"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,{\"escaped\":\"\\\\q\"}]}",
       "neither \\\\ nor \\xHH"},
      {"{\"type\":\"record\",\"key\":\"A\",\"fields\":[1,2,7]}", "expected a string"},
      {"{\"type\":\"record\",\"key\":\"\",\"fields\":[]}", "the key is empty"},
      {"{\"type\":\"record\",\"key\":\"A\\u0000B\",\"fields\":[]}", "the key holds a zero byte"},
      {"{\"type\":\"record\",\"key\":\"ELEVEN-BYTE\",\"fields\":[]}", "KOR_INVALID_KEY (6)"},
      {"{\"type\":\"record\",\"key\":\"A\",\"raw\":\"0G\"}", "hexadecimal digit pairs"},
      {"{\"type\":\"note\",\"name\":\"n\",\"text\":\"\"}", "a note's text is 1 to 255 bytes"},
      {"{\"type\":\"note\",\"name\":\"n\",\"text\":\"" + std::string(256, 't') + "\"}",
       "a note's text is 1 to 255 bytes"},
      {"{\"type\":\"note\",\"text\":\"t\"}", "its \"name\": missing"},
      {"{\"type\":\"dict\",\"name\":\"\",\"text\":\"t\"}", "the dictionary name is empty"},
      {"{\"type\":\"dataset\",\"definitions\":\"%\"}", "a dataset line may only come first"},
  };
  // Each bad line stands between two good ones; all of it goes in one file.
  std::string text = Good("FIRST") + "\n";
  for (const Case &c : cases) text += c.line + "\n" + Good("OK") + "\n";
  Result r = Load(text);
  // One refused line is enough for status 1, even though the good lines are stored.
  EXPECT_EQ(r.status, 1) << Said(r);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string expected = "line " + std::to_string(2 + 2 * i) + ": refused: ";
    size_t at = r.err.find(expected);
    ASSERT_NE(at, std::string::npos) << cases[i].line << "\n" << r.err;
    // Cut at the line's end, so that a reason printed for another case cannot satisfy this one.
    std::string said = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(said.find(cases[i].reason), std::string::npos) << cases[i].line << "\n" << said;
  }
  EXPECT_NE(r.err.find("; " + std::to_string(std::size(cases)) + " lines refused"),
            std::string::npos)
      << r.err;
  // Nothing of a refused line was stored: no record named A exists.
  EXPECT_TRUE(Stored("FIRST"));
  EXPECT_TRUE(Stored("OK"));
  // Several refused lines for key A begin with valid fields, such as 1, 2 and "ab" before the
  // 6-byte "sixsix". A load that stored fields as it checked them would leave an A behind.
  EXPECT_FALSE(Stored("A"));
  EXPECT_EQ(Tool(dir.path(), {"notes", "read", "D", "n"}).status, 1);
}

TEST_F(CliLoadTest, StopOnErrorStopsAtTheFirstRefusedLine) {
  Result r =
      Load(Good("ONE") + "\n\n" + "{\"type\":\"record\",\"key\":\"TWO\",\"fields\":[99999]}\n" +
               Good("THREE") + "\n",
           {"--stop-on-error"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("line 3: refused"), std::string::npos) << r.err;  // blank lines count
  EXPECT_NE(r.err.find("stopped at the first refused line"), std::string::npos) << r.err;
  // Stopping does not undo what came before: ONE stays, while the valid THREE is never stored.
  EXPECT_TRUE(Stored("ONE"));
  EXPECT_FALSE(Stored("TWO"));
  EXPECT_FALSE(Stored("THREE"));
}

TEST_F(CliLoadTest, AddOnlyAndReplaceOnlyRefuseByWhatIsStored) {
  ASSERT_EQ(Load(Good("OLD") + "\n{\"type\":\"note\",\"name\":\"N\",\"text\":\"old\"}\n").status,
            0);
  // The note is written as "n" but stored as "N", so both loads also check that note names match
  // whatever their letter case.
  std::string lines =
      "{\"type\":\"record\",\"key\":\"OLD\",\"fields\":[5]}\n"
      "{\"type\":\"record\",\"key\":\"NEW\",\"fields\":[6]}\n"
      "{\"type\":\"note\",\"name\":\"n\",\"text\":\"changed\"}\n"
      "{\"type\":\"dict\",\"name\":\"E\",\"text\":\"e\"}\n";
  Result r = Load(lines, {"--add-only"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("line 1: refused: a record with that key exists (--add-only)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("line 3: refused: a note of that name exists (--add-only)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("loaded 1 record, 0 notes, 1 dictionary entry; 2 lines refused"),
            std::string::npos)
      << r.err;

  // This depends on the load before it: NEW and E exist only because --add-only stored them. All
  // four lines now replace something, and only NONE is refused.
  r = Load(lines + "{\"type\":\"record\",\"key\":\"NONE\",\"fields\":[7]}\n", {"--replace-only"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("line 5: refused: no record with that key exists (--replace-only)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("loaded 2 records, 1 note, 1 dictionary entry; 1 line refused"),
            std::string::npos)
      << r.err;
  Result note = Tool(dir.path(), {"notes", "read", "D", "N"});
  EXPECT_EQ(note.out, "changed");
}

TEST_F(CliLoadTest, DumpOfOtherDefinitionsIsRefusedWhole) {
  // Differs from DEFS only in the secondary key's longest value, 6 bytes instead of 5. The record
  // itself would fit D, so the refusal can come only from comparing the definitions.
  auto r = Tool(dir.path(), {"create", "OTHER", "--defs", "%,&,$*4,X6$,@"});
  ASSERT_EQ(r.status, 0) << Said(r);
  ASSERT_EQ(Tool(dir.path(), {"put", "OTHER", "K", "1"}).status, 0);
  ASSERT_EQ(Tool(dir.path(), {"dump", "OTHER", "-o", "other.jsonl"}).status, 0);
  r = Tool(dir.path(), {"load", "D", "other.jsonl"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("which differ from this dataset's '%,&,$*4,X5$,@'; nothing was loaded"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Stored("K"));
}

TEST_F(CliLoadTest, DryRunChecksWithoutStoring) {
  // All three lines are valid, so the status is 0 and the counts are those of a real load; only
  // the lookups below show that nothing was written.
  Result r =
      Load(Good("A") + "\n" + Good("B") + "\n{\"type\":\"note\",\"name\":\"N\",\"text\":\"t\"}\n",
           {"--dry-run"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.err.find("checked: would store 2 records, 1 note, 0 dictionary entries"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Stored("A"));
  EXPECT_EQ(Tool(dir.path(), {"notes", "read", "D", "N"}).status, 1);
}

TEST_F(CliLoadTest, CreateMakesTheDatasetTheDumpDescribes) {
  ASSERT_EQ(Load(Good("A") + "\n").status, 0);
  ASSERT_EQ(Tool(dir.path(), {"dump", "D", "-o", "d.jsonl"}).status, 0);
  // Without --create a missing dataset is an error, so a mistyped name does not make a new one.
  Result r = Tool(dir.path(), {"load", "NEW", "d.jsonl"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("there is no dataset named 'NEW'"), std::string::npos) << r.err;
  r = Tool(dir.path(), {"load", "--create", "NEW", "d.jsonl"});
  EXPECT_EQ(r.status, 0) << Said(r);
  Result info = Tool(dir.path(), {"info", "NEW", "--json"});
  EXPECT_NE(info.out.find("\"definitions\": \"%,&,$*4,X5$,@\""), std::string::npos) << info.out;
  // The length 10 was not given to load, so it must have come from the dump.
  EXPECT_NE(info.out.find("\"keyLength\": 10"), std::string::npos) << info.out;
  EXPECT_TRUE(Tool(dir.path(), {"get", "NEW", "A"}).status == 0);
}

TEST_F(CliLoadTest, ReadsStandardInputAndCrlfLines) {
  // The name "-" stands for standard input. Splitting at "\n" alone would leave a "\r" at the end
  // of each line, which must not get a line refused.
  Result r = Tool(dir.path(), {"load", "D", "-"}, Good("A") + "\r\n" + Good("B") + "\r\n");
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_TRUE(Stored("A"));
  EXPECT_TRUE(Stored("B"));
  r = Tool(dir.path(), {"load", "D", "no-such-file.jsonl"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("cannot read no-such-file.jsonl"), std::string::npos) << r.err;
}

}  // namespace

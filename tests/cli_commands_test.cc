// The single commands: usage errors, refusals with their explanations, and
// the record, note, dictionary, hash, info and kill commands at work.
#include <cstdint>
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

// Name, town (secondary key 2), country (secondary key 3), visits.
const char *const DEFS = "$,X20$,X12$,%";

// Each test gets its own directory and its own CUST dataset with six records, so a test may change
// or delete anything without regard to the others. Towns and countries repeat among the people
// (London for C001 and C005, Germany for C003 and C004), which lets the tests check the order of
// records that share a secondary key value. Changing a person here changes the expected output of
// several tests below.
class CliCommandsTest : public ::testing::Test {
 protected:
  // The data goes in through the tool itself, one run per command, so create and put must work
  // before any test here can. A failed ASSERT leaves only this method, but googletest then skips
  // the test body.
  void SetUp() override {
    Result r = Tool(dir.path(), {"create", "CUST", "--defs", DEFS, "--key-length", "8"});
    ASSERT_EQ(r.status, 0) << Said(r);
    // The primary key comes first, then the fields in the order of DEFS. The visits are given as
    // text and stored as a number: a later get prints 1 without quotes.
    const std::vector<std::vector<std::string>> people = {
        {"C001", "Ada Lovelace", "London", "UK", "3"},
        {"C002", "Blaise Pascal", "Paris", "France", "1"},
        {"C003", "Carl Gauss", "Brunswick", "Germany", "7"},
        {"C004", "Emmy Noether", "Erlangen", "Germany", "2"},
        {"C005", "Alan Turing", "London", "UK", "5"},
        {"C006", "Marie Curie", "Paris", "France", "4"},
    };
    for (const auto &p : people) {
      std::vector<std::string> args{"put", "CUST"};
      args.insert(args.end(), p.begin(), p.end());
      r = Tool(dir.path(), args);
      ASSERT_EQ(r.status, 0) << Said(r);
    }
  }
  Result Run(const std::vector<std::string> &args) { return Tool(dir.path(), args); }
  // The primary keys of a jsonl dump, in order.
  static std::vector<std::string> Keys(const std::string &dump) {
    // This is a plain text search, not a JSON parse. The pattern is 7 characters long, so in a
    // line starting {"type":"record","key":"C002" it is found at 17, the value starts at 24, the
    // closing quote is at 28, and 28 - 17 - 7 gives the 4 characters of C002. A key holding an
    // escaped quote would be cut short; the test data has none. Lines without a key, such as a
    // header line, are passed over.
    std::vector<std::string> keys;
    for (const std::string &line : clitest::Lines(dump)) {
      size_t at = line.find("\"key\":\"");
      if (at != std::string::npos)
        keys.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return keys;
  }

  // Run works in this directory, so the commands name datasets without a path, while direct
  // library calls need dir.File.
  TempDir dir;
};

// Status 2 stands for a command that is wrong in itself, status 1 for a correct one that was
// refused. The cases include values just past a limit (key lengths 0 and 256), a key number that
// DEFS does not define (4), and one field value more than the dataset has.
TEST_F(CliCommandsTest, BadUsageExitsWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"create", "X"},
      {"create", "X", "--defs", "%", "--key-length", "0"},
      {"create", "X", "--defs", "%", "--key-length", "256"},
      {"create", "X", "--defs", "%", "--group-size", "512"},
      {"create", "X", "--defs", "%", "--groups", "70000"},
      {"create", "X", "--defs", "%Q"},
      {"create", "X", "--defs", "R3 %"},
      {"create", "X", "--defs", std::string(251, '%')},
      {"dump", "CUST", "--format", "xml"},
      {"dump", "CUST", "--key", "4"},
      {"dump", "CUST", "--key", "x"},
      {"get", "CUST"},
      {"get", "CUST", "C001", "--key", "1"},
      {"put", "CUST", "C009", "a", "b", "c", "1", "extra"},
      {"put", "CUST", "C009", "a", "b", "c", "not-a-number"},
      {"put", "CUST", "C009", "a", "b", "c", "40000"},
      {"put", "CUST", "C009", "--json", "[1"},
      {"put", "CUST", "C009", "--json", "[\"a\",\"b\",\"c\",1,2]"},
      {"put", "CUST", "C009", "a", "b", "c", "1", "--add-only", "--replace-only"},
      {"put", "CUST", "", "a"},
      {"notes", "CUST"},
      {"notes", "write", "CUST", "N"},
      {"notes", "write", "CUST", "N", ""},
      {"dict", "write", "CUST"},
      {"trace"},
  };
  for (const auto &args : cases) {
    std::string line;
    // Shortened because one case passes a definition of 251 characters, which would swamp the
    // failure message.
    for (const auto &a : args) line += a.substr(0, 20) + " ";
    // KORBASE_TRACE is set for the tool here so that a value from the environment of the test run
    // cannot decide how the bare trace command ends.
    Result r = Tool(dir.path(), args, "", {{"KORBASE_TRACE", ""}});
    EXPECT_EQ(r.status, 2) << line << "\n" << Said(r);
    EXPECT_FALSE(r.err.empty()) << line;
  }
  // Nothing was created by the refused commands.
  EXPECT_FALSE(kortest::FileExists(dir.File("X.krd")));
  // The refused put commands that get as far as naming a new key use C009, so finding it here
  // would mean that one of them stored something before failing.
  EXPECT_NE(Run({"get", "CUST", "C009"}).status, 0);
}

TEST_F(CliCommandsTest, HelpSucceeds) {
  Result r = Run({"--help"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.out.find("rebuild"), std::string::npos);
  r = Run({"dump", "--help"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.out.find("--from"), std::string::npos);
}

// Each case must end with status 1 and contain the given part of the message; the rest of the
// wording is free to change. The definition X% is refused here with the library's KOR_BAD_FORMAT,
// whereas %Q above counts as bad usage. TOOLONGKEY has 10 characters against the key length of 8
// set in SetUp.
TEST_F(CliCommandsTest, RefusalsNameTheCodeAndSayWhatToDo) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"info", "NOPE"}, "there is no dataset named 'NOPE' (no file NOPE.krd)"},
      {{"verify", "NOPE"}, "there is no dataset named 'NOPE'"},
      {{"create", "CUST", "--defs", "%"},
       "KOR_ALREADY_EXISTS (9): a dataset of that name exists already"},
      {{"create", "BAD", "--defs", "X%"}, "KOR_BAD_FORMAT (5): the key definitions were refused"},
      {{"get", "CUST", "C999"}, "no record has the value 'C999' under key 0"},
      {{"get", "CUST", "Rome", "--key", "2"}, "no record has the value 'Rome' under key 2"},
      {{"delete", "CUST", "C999"}, "no record has the value 'C999' under key 0"},
      {{"put", "CUST", "TOOLONGKEY", "x"},
       "KOR_INVALID_KEY (6): the key is empty, longer than the dataset's key length"},
      {{"put", "CUST", "C001", "x", "", "", "1", "--add-only"},
       "a record with the key 'C001' exists already (--add-only)"},
      {{"notes", "read", "CUST", "none"}, "there is no note named 'none'"},
      {{"notes", "delete", "CUST", "none"}, "there is no note named 'none'"},
      {{"dict", "read", "CUST", "none"}, "there is no dictionary entry named 'none'"},
      {{"kill", "NOPE"}, "there is no dataset named 'NOPE'"},
  };
  for (const Case &c : cases) {
    Result r = Run(c.args);
    // The messages print args[1], so a new case needs at least two arguments.
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1] << "\n" << Said(r);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args[0] << " " << c.args[1] << "\n"
                                                     << r.err;
  }
  EXPECT_FALSE(kortest::FileExists(dir.File("BAD.krd")));
}

TEST_F(CliCommandsTest, DamagedMapFileIsReportedNotCrashedOn) {
  std::string map = ReadFileBytes(dir.File("CUST.krm"));
  // Only the first 7 bytes are replaced and the length stays the same, so the tool has to notice
  // the content, not a short file.
  WriteFileBytes(dir.File("CUST.krm"), "KORBS99" + map.substr(7));
  for (const char *command : {"info", "dump", "verify"}) {
    Result r = Run({command, "CUST"});
    EXPECT_EQ(r.status, 1) << command << "\n" << Said(r);
    EXPECT_NE(r.err.find("KOR_BAD_FILE (8)"), std::string::npos) << command << "\n" << r.err;
  }
  // Cut from the saved original, so its start is intact again and the missing rest is the only
  // damage.
  WriteFileBytes(dir.File("CUST.krm"), map.substr(0, 100));
  Result r = Run({"info", "CUST"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("cannot open 'CUST'"), std::string::npos) << r.err;
}

TEST_F(CliCommandsTest, GetPutDeleteBySecondaryKey) {
  // Lookup ignores case, and of the two records for Paris, C002 and C006, the one with the lower
  // primary key is returned.
  Result r = Run({"get", "CUST", "paris", "--key", "2"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.out,
            "{\"type\":\"record\",\"key\":\"C002\",\"fields\":[\"Blaise "
            "Pascal\",\"Paris\",\"France\",1]}\n");
  r = Run({"get", "CUST", "c003", "--format", "text"});
  EXPECT_EQ(r.out,
            "key C003\n  field 1 (String): \"Carl Gauss\"\n  field 2 (String): \"Brunswick\"\n"
            "  field 3 (String): \"Germany\"\n  field 4 (Integer): 7\n");
  // Replacing moves the record to another town; fields left out at the end
  // are left out of the record, as in a dump's line.
  r = Run({"put", "CUST", "C002", "Blaise Pascal", "Rouen", "--replace-only"});
  EXPECT_EQ(r.status, 0) << Said(r);
  r = Run({"get", "CUST", "Rouen", "--key", "2"});
  EXPECT_EQ(r.out,
            "{\"type\":\"record\",\"key\":\"C002\",\"fields\":[\"Blaise Pascal\",\"Rouen\"]}\n")
      << r.out;
  r = Run({"put", "CUST", "C007", "--json", "[\"Grace Hopper\",\"New York\",\"USA\",-9]"});
  EXPECT_EQ(r.status, 0) << Said(r);
  r = Run({"delete", "CUST", "brunswick", "--key", "2"});  // the one record holding the value
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.out, "deleted record 'C003'\n");
  // Walking key 3 gives France (C006), Germany (C004), UK (C001, C005) and USA (C007), with equal
  // values in primary key order.
  r = Run({"dump", "CUST", "--key", "3", "--records-only"});
  // C002 has no country any more, so key 3 has no entry for it.
  EXPECT_EQ(Keys(r.out), (std::vector<std::string>{"C006", "C004", "C001", "C005", "C007"}));
}

// Both bounds are inclusive and ignore case, and they apply to the key being walked, not to the
// primary key. A range whose start lies after its end gives an empty dump with status 0, not an
// error.
TEST_F(CliCommandsTest, DumpWalksAKeyFromAndTo) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, {"C001", "C002", "C003", "C004", "C005", "C006"}},
      {{"--from", "C002", "--to", "c004"}, {"C002", "C003", "C004"}},
      {{"--from", "C0025"}, {"C003", "C004", "C005", "C006"}},  // starts above a missing value
      {{"--to", "C001"}, {"C001"}},
      {{"--from", "C005", "--to", "C002"}, {}},
      {{"--key", "2"}, {"C003", "C004", "C001", "C005", "C002", "C006"}},
      {{"--key", "2", "--from", "london", "--to", "LONDON"}, {"C001", "C005"}},
      {{"--key", "3", "--from", "G", "--to", "UK"}, {"C003", "C004", "C001", "C005"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"dump", "CUST", "--records-only"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Run(args);
    EXPECT_EQ(r.status, 0) << Said(r);
    // The message reads options[1] whenever options is not empty, so options must come in pairs.
    EXPECT_EQ(Keys(r.out), c.keys) << (c.options.empty() ? "" : c.options[0] + " " + c.options[1]);
  }
}

TEST_F(CliCommandsTest, NotesAndDictionary) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"notes", "write", "CUST", "Colour", "red"},
           {"notes", "write", "CUST", "  Two   words ", "x"},
           {"notes", "write", "CUST", "COLOUR", "blue"},
           {"dict", "write", "CUST", "Beta", "b"},
           {"dict", "write", "CUST", "alpha", ""},
           {"dict", "write", "CUST", "Gamma", "--file", "blob"}}) {
    // The file must exist before the command that reads it runs. The explicit length of 6 keeps
    // the leading zero byte, which would otherwise end the string at once.
    if (args[0] == "dict" && args.size() > 4 && args[4] == "--file")
      WriteFileBytes(dir.File("blob"), std::string("\0\xFF\n zz", 6));
    Result r = Run(args);
    EXPECT_EQ(r.status, 0) << args[3] << "\n" << Said(r);
  }
  // Writing COLOUR replaced the text of Colour but kept the first spelling of the name. Blanks
  // around a note's name are dropped and runs inside it become one.
  Result r = Run({"notes", "list", "CUST"});
  EXPECT_EQ(r.out, "Colour = \"blue\"\nTwo words = \"x\"\n");
  r = Run({"notes", "read", "CUST", "two words"});
  EXPECT_EQ(r.out, "x");
  r = Run({"dict", "list", "CUST", "--json"});
  EXPECT_EQ(r.out,
            "[{\"name\":\"alpha\",\"text\":\"\"},{\"name\":\"Beta\",\"text\":\"b\"},"
            "{\"name\":\"Gamma\",\"text\":{\"escaped\":\"\\u0000\\\\xFF\\n zz\"}}]\n");
  r = Run({"dict", "read", "CUST", "GAMMA"});
  EXPECT_EQ(r.out, std::string("\0\xFF\n zz", 6));
  EXPECT_EQ(Run({"dict", "delete", "CUST", "beta"}).status, 0);
  EXPECT_EQ(Run({"notes", "delete", "CUST", "colour"}).status, 0);
  r = Run({"dict", "list", "CUST", "--names-only"});
  EXPECT_EQ(r.out, "alpha\nGamma\n");
  r = Run({"info", "CUST"});
  EXPECT_NE(r.out.find("Notes (1):\n  Two words = \"x\"\nDictionary entries: 2\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CliCommandsTest, HashIsTheLibrarysHash) {
  Str name(dir.File("CUST"));
  int16_t cache = 0, mode = MODE_SHARED_READ;
  KorHandle h = 0;
  ASSERT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
  for (std::string key : {"abc", "ABC", "  Smith  John ", "", "\xFF\x80"}) {
    Str k(key);
    // The tool must print the hash as an unsigned 32-bit number: a result of -1 would appear as
    // 4294967295.
    uint32_t expected = static_cast<uint32_t>(KorHash(&h, &k));
    Result r = Run({"hash", "CUST", key});
    EXPECT_EQ(r.status, 0) << Said(r);
    EXPECT_EQ(r.out, std::to_string(expected) + "\n") << key;
  }
  KorClose(&h);
}

TEST_F(CliCommandsTest, InfoReportsWhatTheLibraryAndTheFilesSay) {
  Result r = Run({"info", "CUST", "--json"});
  ASSERT_EQ(r.status, 0) << Said(r);
  for (const char *expected :
       {"\"records\": 6", "\"keyLength\": 8", "\"definitions\": \"$,X20$,X12$,%\"",
        "\"fieldCount\": 4", "{\n      \"keyNumber\": 2,\n      \"keyLength\": 20\n    }",
        "\"dictionaryEntries\": 0", "\"kind\": \"lock\"", "\"groupsRead\": 1", "\"damaged\": 0"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  // The fill of the one group, read from its used-bytes word.
  std::string data = ReadFileBytes(dir.File("CUST.krd"));
  // The word is stored low byte first. Without the casts, a byte of 0x80 or more could turn
  // negative where char is signed and spoil the sum.
  unsigned used = static_cast<uint8_t>(data[2]) | static_cast<uint8_t>(data[3]) << 8;
  unsigned size = static_cast<unsigned>(data.size());  // the one slot allocated at create
  // Buckets are tenths of a group: 300 bytes used of 1024 gives 3000 / 1024 = 2, the bucket
  // starting at 20 percent.
  unsigned bucket = used * 10 / size;
  std::string groups = "\"groups\": 1";
  size_t at = r.out.find("\"fromPercent\": " + std::to_string(bucket * 10) + ",");
  // Must be an ASSERT, since substr below throws when given npos.
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(at, 80).find(groups), std::string::npos) << r.out.substr(at, 80);

  r = Run({"info", "CUST"});
  EXPECT_NE(r.out.find("  field 2         String ($), secondary key 2, key length 20\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("CUST.krd"), std::string::npos);
}

// The test process holds the dataset open while the tool runs as another process. Commands that
// need the dataset to themselves are refused, and reading and writing single records still works.
TEST_F(CliCommandsTest, DatasetOpenElsewhereIsNotKilledOrRebuilt) {
  Str name(dir.File("CUST"));
  int16_t cache = 0, mode = MODE_SHARED_UPDATE;
  KorHandle h = 0;
  ASSERT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
  Result r = Run({"kill", "CUST"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("KOR_ACCESS_DENIED (3): the dataset is open in some program"),
            std::string::npos)
      << r.err;
  r = Run({"rebuild", "CUST"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("is open in another program"), std::string::npos) << r.err;
  r = Run({"verify", "CUST"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("validation opens the dataset read-only"), std::string::npos) << r.err;
  // Reading and writing go on beside the other program.
  EXPECT_EQ(Run({"get", "CUST", "C001"}).status, 0);
  EXPECT_EQ(Run({"put", "CUST", "C010", "New"}).status, 0);
  // Once the handle is closed, the same kill that was refused above succeeds and removes the
  // files.
  KorClose(&h);
  r = Run({"kill", "CUST"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_FALSE(kortest::FileExists(dir.File("CUST.krd")));
  EXPECT_FALSE(kortest::FileExists(dir.File("CUST.krm")));
}

}  // namespace

// What the tool says when a command line, an input or the dataset gets in
// the way: unknown commands and options, values that look like options,
// limits, full datasets, damage across groups, and commands that would do
// more (or less) than the user meant.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::FileExists;
using kortest::ReadFileBytes;
using kortest::TempDir;
using kortest::WriteFileBytes;

// Name, town (secondary key 2), visits, balance.
const char *const DEFS = "$,X20$,%,@";

class CliMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result r = Tool(dir.path(), {"create", "CUST", "--defs", DEFS, "--key-length", "8"});
    ASSERT_EQ(r.status, 0) << Said(r);
    for (const std::vector<std::string> &p :
         std::vector<std::vector<std::string>>{{"C001", "Ada", "London", "3", "1.5"},
                                               {"C002", "Blaise", "Paris", "1", "2"},
                                               {"C003", "Carl", "London", "7", "0"},
                                               {"C004", "Emmy", "Erlangen", "2", "9.25"},
                                               {"C005", "Alan", "london", "5", "-1"}}) {
      std::vector<std::string> args{"put", "CUST"};
      args.insert(args.end(), p.begin(), p.end());
      r = Run(args);
      ASSERT_EQ(r.status, 0) << Said(r);
    }
  }
  Result Run(const std::vector<std::string> &args, const std::string &input = "") {
    return Tool(dir.path(), args, input);
  }

  TempDir dir;
};

TEST_F(CliMessagesTest, UnknownCommandsAndOptionsAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"foo"}, "korbase: unknown command 'foo'; the commands are create, info"},
      {{"--bogus"}, "korbase: unknown option '--bogus'"},
      {{"notes", "frob", "X"},
       "korbase notes: unknown command 'frob'; the commands are list, read, write, delete"},
      {{"notes"}, "korbase notes: a command is required: list, read, write, delete"},
      {{"dict", "nope", "CUST"}, "korbase dict: unknown command 'nope'"},
      {{"get", "CUST", "--frm", "x"}, "korbase get: unknown option '--frm'"},
      // A value that begins with '-' is no option: the message shows where
      // the -- goes.
      {{"get", "CUST", "-neg"},
       "korbase get: unknown option '-neg'; a value that begins with - goes after --, as in: "
       "korbase get CUST -- -neg"},
      {{"put", "CUST", "K9", "-dash", "--add-only"},
       "as in: korbase put CUST K9 -- -dash --add-only"},
  };
  for (const Case &c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << "\n" << Said(r);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
  }
  // After -- the value is taken as it is, and negative numbers need no --.
  Result r = Run({"put", "CUST", "--", "-neg", "Neg", "Oslo", "-3", "-0.5"});
  ASSERT_EQ(r.status, 0) << Said(r);
  r = Run({"get", "CUST", "--", "-neg"});
  EXPECT_EQ(r.out,
            "{\"type\":\"record\",\"key\":\"-neg\",\"fields\":[\"Neg\",\"Oslo\",-3,\"-0.5000\"]}\n")
      << Said(r);
  r = Run({"dump", "CUST", "--from", "-a", "--to", "-z", "--records-only"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.out.find("\"key\":\"-neg\""), std::string::npos) << r.out;
}

TEST_F(CliMessagesTest, PutStoresTheValuesGivenAndNoMore) {
  struct Case {
    std::vector<std::string> values;
    int status;
    std::string said;  // the record as get prints it, or the refusal
  } cases[] = {
      {{"Only"}, 0, "\"fields\":[\"Only\"]}"},
      {{"Two", "Rome"}, 0, "\"fields\":[\"Two\",\"Rome\"]}"},
      {{"All", "Rome", "1", "2"}, 0, "\"fields\":[\"All\",\"Rome\",1,\"2.0000\"]}"},
      {{"Five", "Rome", "1", "2", "3"},
       2,
       "5 values given; the dataset's records have 4 fields (String, String, Integer, Currency)"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"put", "CUST", "K1"};
    args.insert(args.end(), c.values.begin(), c.values.end());
    Result r = Run(args);
    EXPECT_EQ(r.status, c.status) << c.values[0] << "\n" << Said(r);
    if (c.status == 0) {
      r = Run({"get", "CUST", "K1"});
      EXPECT_NE(r.out.find(c.said), std::string::npos) << c.values[0] << "\n" << r.out;
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
  }
  // The record of a put with two values is what a load of the same line
  // stores: both dump alike.
  ASSERT_EQ(Run({"put", "CUST", "K2", "Two", "Rome"}).status, 0);
  WriteFileBytes(dir.File("k3.jsonl"),
                 "{\"type\":\"record\",\"key\":\"K3\",\"fields\":[\"Two\",\"Rome\"]}\n");
  ASSERT_EQ(Run({"load", "CUST", "k3.jsonl"}).status, 0);
  Result two = Run({"get", "CUST", "K2"}), three = Run({"get", "CUST", "K3"});
  EXPECT_EQ(two.out.substr(two.out.find("\"fields\"")),
            three.out.substr(three.out.find("\"fields\"")));
}

TEST_F(CliMessagesTest, DeleteBySecondaryKeyNeverPicksOneOfSeveral) {
  // London is held by three records (letter case is ignored): nothing goes.
  Result r = Run({"delete", "CUST", "London", "--key", "2"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("3 records hold the value 'London' under key 2 ('C001', 'C003', "
                       "'C005'); nothing was deleted"),
            std::string::npos)
      << r.err;
  for (const char *key : {"C001", "C003", "C005"}) EXPECT_EQ(Run({"get", "CUST", key}).status, 0);
  // One record holds Paris: it is deleted.
  r = Run({"delete", "CUST", "paris", "--key", "2"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.out, "deleted record 'C002'\n");
  // --all deletes every holder and names each.
  r = Run({"delete", "CUST", "LONDON", "--key", "2", "--all"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.out, "deleted record 'C001'\ndeleted record 'C003'\ndeleted record 'C005'\n");
  r = Run({"dump", "CUST", "--records-only"});
  EXPECT_EQ(clitest::Lines(r.out).size(), 2u) << r.out;  // the dataset line and C004
  EXPECT_NE(r.out.find("\"C004\""), std::string::npos);
}

TEST_F(CliMessagesTest, KillRefusesFilesThatAreNoDataset) {
  // Random bytes under a dataset's names.
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) & 0xFF);
  WriteFileBytes(dir.File("JUNK.krd"), noise);
  WriteFileBytes(dir.File("JUNK.krm"), noise.substr(0, 2000));
  // A map file that holds a dataset's signature but no group size.
  WriteFileBytes(dir.File("HALF.krm"), std::string("KORBS20\0", 8) + std::string(2000, '\0'));
  WriteFileBytes(dir.File("HALF.krd"), std::string(4096, '\0'));
  for (const char *name : {"JUNK", "HALF"}) {
    Result r = Run({"kill", name});
    EXPECT_EQ(r.status, 1) << name << "\n" << Said(r);
    EXPECT_NE(r.err.find("is not a dataset"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was deleted (--force"), std::string::npos) << r.err;
    EXPECT_TRUE(FileExists(dir.File(std::string(name) + ".krd")));
    EXPECT_TRUE(FileExists(dir.File(std::string(name) + ".krm")));
    r = Run({"kill", name, "--force"});
    EXPECT_EQ(r.status, 0) << Said(r);
    EXPECT_FALSE(FileExists(dir.File(std::string(name) + ".krd")));
    EXPECT_FALSE(FileExists(dir.File(std::string(name) + ".krm")));
  }
  // A dataset needs no --force, whatever letter case its signature has.
  std::string map = ReadFileBytes(dir.File("CUST.krm"));
  map.replace(0, 7, "korbs20");
  WriteFileBytes(dir.File("CUST.krm"), map);
  Result r = Run({"kill", "CUST"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_FALSE(FileExists(dir.File("CUST.krd")));
}

TEST_F(CliMessagesTest, MessagesStayShortQuotedAndSpecific) {
  // A 65,530-byte value is not echoed whole.
  Result r = Run({"put", "CUST", "K1", std::string(65530, 'a')});
  EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
  EXPECT_LT(r.err.size(), 400u);
  EXPECT_NE(r.err.find("... (65530 bytes)"), std::string::npos) << r.err.substr(0, 300);

  // A dump of other definitions: the suggested command is quoted for the
  // shell ($*6 stays as it is).
  ASSERT_EQ(Run({"create", "OTHER", "--defs", "$*6,%"}).status, 0);
  r = Run({"dump", "OTHER", "-o", "other.jsonl"});
  ASSERT_EQ(r.status, 0) << Said(r);
  r = Run({"load", "CUST", "other.jsonl"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("korbase create NEW_NAME --defs '$*6,%'"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('"'), std::string::npos) << r.err;

  // The system's reason for a file that cannot be written or read.
  r = Run({"dump", "CUST", "-o", "/nonexistent/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write /nonexistent/x: No such file or directory"), std::string::npos)
      << r.err;
  r = Run({"load", "CUST", "missing.jsonl"});
  EXPECT_NE(r.err.find("cannot read missing.jsonl: No such file or directory"), std::string::npos)
      << r.err;

  // A full notes area is not explained as key locks.
  int written = 0;
  for (; written < 20; ++written) {
    r = Run({"notes", "write", "CUST", "note" + std::to_string(written), std::string(200, 'n')});
    if (r.status != 0) break;
  }
  EXPECT_LT(written, 20);
  EXPECT_NE(r.err.find("KOR_NO_ROOM (10): the notes area is full"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("key locks"), std::string::npos) << r.err;

  // The key length the dataset keeps, not the one asked for.
  r = Run({"create", "LONG", "--defs", "%", "--key-length", "255"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.out,
            "created dataset 'LONG' with 1 field, key length 252 (the longest a key can be; 255 "
            "was asked)\n");
  EXPECT_NE(Run({"info", "LONG"}).out.find("key length        252\n"), std::string::npos);
  // A key length that leaves no room for the secondary key is bad usage,
  // told as such, and creates nothing.
  r = Run({"create", "WIDE", "--defs", "$,X20$", "--key-length", "240"});
  EXPECT_EQ(r.status, 2) << Said(r);
  EXPECT_NE(r.err.find("the key length 240 and the longest secondary key, 20 bytes, come to more "
                       "than 253"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(FileExists(dir.File("WIDE.krd")));
}

TEST_F(CliMessagesTest, LoadCountsWhatItStored) {
  WriteFileBytes(dir.File("in.jsonl"),
                 "{\"type\":\"record\",\"key\":\"N1\",\"fields\":[\"a\"]}\n"
                 "{\"type\":\"record\",\"key\":\"N2\",\"fields\":[\"b\"]}\n"
                 "{\"type\":\"record\",\"key\":\"n1\",\"fields\":[\"c\"]}\n"
                 "{\"type\":\"record\",\"key\":\"N3\",\"fields\":[\"d\"]}\n"
                 "{\"type\":\"record\",\"key\":\" N2 \",\"fields\":[\"e\"]}\n"
                 "{\"type\":\"note\",\"name\":\"Owner\",\"text\":\"x\"}\n"
                 "{\"type\":\"note\",\"name\":\"OWNER\",\"text\":\"y\"}\n"
                 "{\"type\":\"dict\",\"name\":\"d1\",\"text\":\"y\"}\n");
  Result r = Run({"load", "CUST", "in.jsonl"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.err.find("loaded 3 records (from 5 lines: 2 repeat an earlier line's key), 1 note "
                       "(from 2 lines: 1 repeats an earlier line's key), 1 dictionary entry\n"),
            std::string::npos)
      << r.err;
  r = Run({"info", "CUST", "--json"});
  EXPECT_NE(r.out.find("\"records\": 8"), std::string::npos) << r.out;  // 5 before and 3 new
}

TEST_F(CliMessagesTest, AFullDatasetIsToldApartFromAFullDisk) {
  // One 900-byte record fills a 1024-byte group, so 16,379 records reach
  // the most groups a dataset can have.
  ASSERT_EQ(
      Run({"create", "FULL", "--defs", "$", "--key-length", "8", "--group-size", "1024"}).status,
      0);
  std::string lines;
  const std::string filler(900, 'f');
  for (int i = 0; i < 16400; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%05d", i);
    lines += std::string("{\"type\":\"record\",\"key\":\"") + key + "\",\"fields\":[\"" + filler +
             "\"]}\n";
  }
  WriteFileBytes(dir.File("full.jsonl"), lines);
  Result r = Run({"load", "FULL", "full.jsonl", "--exclusive", "--stop-on-error"});
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("KOR_DISK_FULL (11): the dataset is full: it holds 16379 groups of 1024 "
                       "bytes, the most a dataset can have"),
            std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("the disk may be full"), std::string::npos);
  r = Run({"put", "FULL", "ZZZ", filler});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the dataset is full"), std::string::npos) << r.err;
  r = Run({"info", "FULL"});
  EXPECT_NE(r.out.find("group limit       16379 of 16379 used (100.0%)"), std::string::npos)
      << r.out;
  // The limit is told before it is met.
  r = Run({"info", "CUST"});
  EXPECT_NE(r.out.find("group limit       1 of 16379 used (0.0%)"), std::string::npos) << r.out;
  r = Run({"create", "--help"});
  EXPECT_NE(r.out.find("at most 16,379 groups"), std::string::npos) << r.out;
}

// The group table names one slot twice, and a data file cut short leaves
// many live groups past its end: each fault is explained, none is shown as
// an unknown item, and a long run of them is cut short.
TEST(CliVerifyTest, FaultsAcrossGroupsAreExplained) {
  TempDir dir;
  ASSERT_EQ(
      Tool(dir.path(), {"create", "D", "--defs", "$", "--key-length", "8", "--group-size", "1024"})
          .status,
      0);
  std::string lines;
  for (int i = 0; i < 200; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%04d", i);
    lines += std::string("{\"type\":\"record\",\"key\":\"") + key + "\",\"fields\":[\"" +
             std::string(300, 'v') + "\"]}\n";
  }
  WriteFileBytes(dir.File("in.jsonl"), lines);
  ASSERT_EQ(Tool(dir.path(), {"load", "D", "in.jsonl"}).status, 0);
  std::string map = ReadFileBytes(dir.File("D.krm"));
  const std::string original = map;
  // Table entry 3 names the slot of entry 2.
  map.replace(1068 + 8, 4, map.substr(1068 + 4, 4));
  WriteFileBytes(dir.File("D.krm"), map);
  Result r = Tool(dir.path(), {"verify", "D"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.out.find("of the key order (slot "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the group table names this slot a second time"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("unrecognised"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'korbase rebuild D'"), std::string::npos) << r.out;

  WriteFileBytes(dir.File("D.krm"), original);
  std::string data = ReadFileBytes(dir.File("D.krd"));
  WriteFileBytes(dir.File("D.krd"), data.substr(0, 5 * 1024 + 100));
  r = Tool(dir.path(), {"verify", "D"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_EQ(r.out.find("unrecognised"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the group table names a slot the data file does not hold"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("more faults across groups like these"), std::string::npos) << r.out;
  EXPECT_LT(clitest::Lines(r.out).size(), 40u) << r.out;
  // Verify does not send the user to verify.
  EXPECT_EQ(r.out.find("korbase verify"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("korbase verify"), std::string::npos) << r.err;
}

// verify --json says what the text says, item by item, for a program.
TEST(CliVerifyTest, JsonReportHoldsEveryItemAndTheResult) {
  TempDir dir;
  ASSERT_EQ(Tool(dir.path(),
                 {"create", "D", "--defs", "$,X8$", "--key-length", "8", "--group-size", "1024"})
                .status,
            0);
  std::string lines;
  for (int i = 0; i < 120; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%04d", i);
    lines += std::string("{\"type\":\"record\",\"key\":\"") + key + "\",\"fields\":[\"" +
             std::string(300, 'v') + "\",\"" + (i % 2 ? "odd" : "even") + "\"]}\n";
  }
  WriteFileBytes(dir.File("in.jsonl"), lines);
  ASSERT_EQ(Tool(dir.path(), {"load", "D", "in.jsonl"}).status, 0);

  Result r = Tool(dir.path(), {"verify", "D", "--json"});
  ASSERT_EQ(r.status, 0) << Said(r);
  nlohmann::json sound = nlohmann::json::parse(r.out);
  EXPECT_EQ(sound["result"], "sound");
  EXPECT_TRUE(sound["validation"]["items"].empty());
  ASSERT_EQ(sound["walk"].size(), 2u);
  EXPECT_EQ(sound["walk"][0]["entries"], 120);
  EXPECT_EQ(sound["walk"][1]["key"], 2);
  EXPECT_EQ(sound["walk"][1]["entries"], 120);
  EXPECT_EQ(sound["validation"]["groupsExpected"], sound["validation"]["groupsFound"]);

  // The data file ends inside slot 9, and a slot before the cut is named a
  // second time: the items come with their kinds and slots, and every one
  // of them is there, also those the text leaves out.
  std::string map = ReadFileBytes(dir.File("D.krm"));
  uint16_t live = static_cast<uint8_t>(map[14]) | static_cast<uint8_t>(map[15]) << 8;
  ASSERT_GT(live, 30);
  auto slotAt = [&](int i) { return static_cast<uint8_t>(map[1068 + 4 * i]); };
  int first = -1, second = -1;
  for (int i = 0; i < live && second < 0; ++i)
    if (slotAt(i) <= 8) (first < 0 ? first : second) = i;
  ASSERT_GE(second, 0);
  map.replace(1068 + 4 * second, 4, map.substr(1068 + 4 * first, 4));
  WriteFileBytes(dir.File("D.krm"), map);
  std::string data = ReadFileBytes(dir.File("D.krd"));
  WriteFileBytes(dir.File("D.krd"), data.substr(0, 8 * 1024 + 10));
  r = Tool(dir.path(), {"verify", "D", "--json"});
  EXPECT_EQ(r.status, 1) << Said(r);
  nlohmann::json damaged = nlohmann::json::parse(r.out);
  EXPECT_EQ(damaged["result"], "damaged");
  EXPECT_EQ(damaged["badSlots"], 1);
  std::map<std::string, int> kinds;
  bool twice = false, cut = false;
  for (const auto &item : damaged["validation"]["items"]) {
    ++kinds[item["kind"]];
    EXPECT_FALSE(item["explanation"].get<std::string>().empty());
    if (item["kind"] == "read error") cut = item["slot"] == 9;
    if (item["explanation"].get<std::string>().find("a second time") != std::string::npos)
      twice = item["group"] == second + 1;
  }
  EXPECT_TRUE(twice) << r.out.substr(0, 3000);
  EXPECT_TRUE(cut) << r.out.substr(0, 3000);
  EXPECT_EQ(kinds.count("unknown"), 0u);
  // Every live group past the cut is named, more than the text shows.
  EXPECT_GE(kinds["across groups"], live - 9);
  EXPECT_EQ(damaged["validation"]["groupsExpected"], live);
  Result text = Tool(dir.path(), {"verify", "D"});
  EXPECT_LT(clitest::Lines(text.out).size(), static_cast<size_t>(kinds["across groups"]));
}

TEST(CliCodesTest, EveryCodeHasAMeaningAndWhatToDo) {
  TempDir dir;
  Result r = Tool(dir.path(), {"codes"});
  ASSERT_EQ(r.status, 0) << Said(r);
  for (const char *named : {"0  KOR_OK", "19  KOR_BUSY", "22  KOR_INTERUPTED",
                            "1001 to 1003  KOR_OTHER_ERROR (code)", "345  KOR_OTHER_ERROR"})
    EXPECT_NE(r.out.find(named), std::string::npos) << named << "\n" << r.out;
  r = Tool(dir.path(), {"codes", "1002"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "KOR_OTHER_ERROR (1002)\n  open: the first data slot cannot be read or is damaged.\n"
            "  What to do: 'korbase verify NAME' tells what is damaged; 'korbase dump NAME "
            "--salvage' recovers the whole records.\n");
  r = Tool(dir.path(), {"codes", "20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KOR_OTHER_ERROR (20)\n  not a code the library gives.\n");
}

}  // namespace

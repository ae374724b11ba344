// The tool used as a user would use it from a shell: create a dataset, load
// it from a file, dump it, verify it, damage a file, verify again, rebuild,
// and dump again to compare.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli_fixture.h"

namespace {

using clitest::Said;
using clitest::Shell;
using kortest::ReadFileBytes;
using kortest::TempDir;
using kortest::WriteFileBytes;

// A dump-format file of customers, enough of them to fill many 1024-byte
// groups.
std::string Customers(int count) {
  std::string text;
  const char *towns[] = {"London", "Paris", "Rome", "Oslo", "Lisbon"};
  for (int i = 0; i < count; ++i) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"type\":\"record\",\"key\":\"C%04d\",\"fields\":[\"Customer number %d\","
                  "\"%s\",%d,\"%d.%04d\"]}\n",
                  i, i, towns[i % 5], i % 100, i * 7, i % 10000);
    text += line;
  }
  return text;
}

uint32_t Get32(const std::string &bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
         static_cast<uint8_t>(bytes[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

void Put32(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

class CliSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(dir.File("customers.jsonl"), Customers(300));
    auto r = Shell(
        dir.path(),
        "set -e\n"
        "korbase create CUST --defs '$,X20$,%,@' --key-length 8 --group-size 1024 --groups 4\n"
        "korbase load CUST customers.jsonl\n"
        "korbase dump CUST > before.jsonl\n"
        "korbase verify CUST > verify-before.txt\n");
    ASSERT_EQ(r.status, 0) << Said(r);
    ASSERT_NE(r.err.find("loaded 300 records"), std::string::npos) << r.err;
    ASSERT_NE(ReadFileBytes(dir.File("verify-before.txt")).find("Result: no damage found"),
              std::string::npos);
  }

  TempDir dir;
};

TEST_F(CliSessionTest, SwappedGroupTableIsFoundAndRebuilt) {
  std::string map = ReadFileBytes(dir.File("CUST.krm"));
  uint16_t groups = static_cast<uint8_t>(map[14]) | static_cast<uint8_t>(map[15]) << 8;
  ASSERT_GT(groups, 5) << "the fixture should fill several groups";
  // Two live groups trade places in the key order.
  uint32_t first = Get32(map, 1068), third = Get32(map, 1068 + 8);
  Put32(map, 1068, third);
  Put32(map, 1068 + 8, first);
  WriteFileBytes(dir.File("CUST.krm"), map);

  auto r = Shell(dir.path(), "korbase verify CUST");
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.out.find("DAMAGED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("korbase rebuild CUST"), std::string::npos) << r.out;

  r = Shell(dir.path(),
            "set -e\n"
            "korbase rebuild CUST > rebuild.txt\n"
            "korbase dump CUST > after.jsonl\n"
            "cmp before.jsonl after.jsonl\n");
  EXPECT_EQ(r.status, 0) << Said(r);
  std::string rebuild = ReadFileBytes(dir.File("rebuild.txt"));
  EXPECT_NE(rebuild.find("Result: no damage found"), std::string::npos) << rebuild;
}

TEST_F(CliSessionTest, FirstKeyFileThatDisagreesIsDoneWithoutAndRewritten) {
  // The first record of the first-key file no longer names the segment of
  // the first group's first entry: the dataset opens without the file (it
  // only speeds searches up), every record is still there, and a rebuild
  // writes the file anew.
  std::string firstKeys = ReadFileBytes(dir.File("CUST.krf"));
  firstKeys[0] = 0x12;
  firstKeys[1] = 0x34;
  WriteFileBytes(dir.File("CUST.krf"), firstKeys);

  auto r = Shell(dir.path(), "korbase dump CUST | cmp before.jsonl -");
  EXPECT_EQ(r.status, 0) << Said(r);

  r = Shell(dir.path(),
            "set -e\n"
            "korbase rebuild CUST\n"
            "korbase verify CUST\n"
            "korbase dump CUST | cmp before.jsonl -\n");
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(ReadFileBytes(dir.File("CUST.krf")).substr(0, 2), std::string("\xff\xff", 2)) << "rewritten";
}

TEST_F(CliSessionTest, DamagedGroupIsNamedAndNotHiddenByARebuild) {
  // Slot 2's used-bytes word no longer matches its entries.
  std::string data = ReadFileBytes(dir.File("CUST.krd"));
  data[1024 + 2] = 0x40;
  data[1024 + 3] = 0x00;
  WriteFileBytes(dir.File("CUST.krd"), data);

  auto r = Shell(dir.path(), "korbase verify CUST");
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.out.find("group slot 2 (byte offset 1024, 1024 bytes) is damaged: the group's "
                       "used-bytes count does not match its entries (status 5)"),
            std::string::npos)
      << r.out;

  // The rebuild trusts the groups, so the damage is still there afterwards
  // and the rebuild says so.
  r = Shell(dir.path(), "korbase rebuild CUST");
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.out.find("group slot 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A rebuild does not change the groups themselves"), std::string::npos)
      << r.out;
}

TEST_F(CliSessionTest, DumpLoadedIntoANewDatasetIsTheSameDump) {
  auto r = Shell(dir.path(),
                 "set -e\n"
                 "korbase notes write CUST Owner 'Sales team'\n"
                 "korbase dict write CUST towns 'London Paris Rome Oslo Lisbon'\n"
                 "korbase dump CUST > full.jsonl\n"
                 "korbase load --create COPY full.jsonl\n"
                 "korbase dump COPY > copy.jsonl\n"
                 "cmp full.jsonl copy.jsonl\n"
                 "korbase verify COPY\n");
  EXPECT_EQ(r.status, 0) << Said(r);
}

}  // namespace

// korbase dump --salvage on damaged datasets: the dump it writes is one
// that load takes, and the copy made from it holds every record that lay
// outside the damaged group, byte for byte. The plain dump of the same
// dataset reports the damage instead of ending as if it were complete.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "cli_fixture.h"
#include "korbase.h"
#include "support/test_support.h"

namespace {

using clitest::Said;
using clitest::Tool;
using kortest::ReadFileBytes;
using kortest::Str;
using kortest::WriteFileBytes;

// Builds one dataset per test and checks what a salvage brings back from damaged copies of it.
// SetUp writes the records through the library, closes the dataset, keeps both files' bytes in
// memory and scans the data file to learn which slots hold pieces of each primary key. The test
// then overwrites the files with a damaged copy for each case, runs the tool on them, loads the
// salvaged dump into COPY and compares what the library reads there with freshly generated
// records.
constexpr uint32_t GROUP = 1024;
constexpr uint32_t HEADER = 1068;
constexpr int RECORDS = 300;

// Low byte first. The casts through uint8_t keep bytes of 0x80 and above from being sign-extended
// where char is signed.
uint32_t Get16(const std::string &b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "C%04d", i);
  return text;
}

// Prefixes the bytes with their length in two bytes, low byte first: 1800 bytes get 08 07. Lengths
// above 65535 would not fit.
std::string Field(const std::string &bytes) {
  return std::string{static_cast<char>(bytes.size() & 0xFF), static_cast<char>(bytes.size() >> 8)} + bytes;
}

// A value for the secondary key and a payload of up to several groups.
std::string Record(int i) {
  // Every thirteenth record, 0 included, is larger than a 1024-byte group and so has to be split;
  // the others carry 0 to 399 bytes, e.g. 31 for record 1.
  std::string payload(i % 13 == 0 ? 1800 : (i * 31) % 400, 'a');
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>('a' + (i + k * 7) % 26);
  return Field("V" + std::to_string(i % 7)) + Field(payload);
}

// The records of a dataset read through the library, key to bytes.
std::map<std::string, std::string> Records(const std::string &name) {
  std::map<std::string, std::string> records;
  Str n(name);
  int16_t cache = 0, mode = MODE_READ;
  KorHandle h = 0;
  if (KorOpen(&n, &cache, &mode, &h) != KOR_OK) return records;
  int16_t key = 0;
  KorBOF(&h, &key);
  for (;;) {
    Str v, found, primary, record;
    int16_t options = GET_NEXT | RETURN_PACKED;
    // Any status but KOR_OK ends the loop, so a read error yields a shorter map, just as a failed
    // open yields an empty one; callers see the difference as missing records.
    if (KorGet(&h, &key, &options, &v, &found, &primary, &record) != KOR_OK) break;
    records[primary.bytes()] = record.bytes();
  }
  KorClose(&h);
  return records;
}

class SalvageTest : public ::testing::Test {
 protected:
  kortest::TempDir dir;
  std::string name = dir.File("CUST");
  std::string data, map;
  std::map<std::string, std::set<uint32_t>> slotsOf;  // primary key -> slots of its pieces

  void SetUp() override {
    Str n(name), d("X12$,$");
    int16_t keyLength = 12, groupSize = GROUP, initial = 1, options = 0, cache = 0, mode = MODE_EXCLUSIVE;
    ASSERT_EQ(KOR_OK, KorCreate(&n, &keyLength, &groupSize, &initial, &options, &d));
    KorHandle h = 0;
    ASSERT_EQ(KOR_OK, KorOpen(&n, &cache, &mode, &h));
    for (int i = 0; i < RECORDS; ++i) {
      // 37 and 300 share no factor, so each key is put exactly once but out of order: 0, 37, 74
      // and so on, with 33 after 296.
      const int k = (i * 37) % RECORDS;
      Str key(Key(k)), record(Record(k));
      int16_t put = PUT_PACKED;
      ASSERT_EQ(KOR_OK, KorPut(&h, &key, &record, &put));
    }
    Str note("origin"), text("made by the test");
    ASSERT_EQ(KOR_OK, KorWriteNote(&h, &note, &text));
    Str entry("colour"), value("blue");
    ASSERT_EQ(KOR_OK, KorWriteDict(&h, &entry, &value));
    ASSERT_EQ(KOR_OK, KorClose(&h));
    data = ReadFileBytes(name + ".krd");
    map = ReadFileBytes(name + ".krm");
    for (uint32_t slot = 1; slot <= data.size() / GROUP; ++slot) {
      const size_t base = (slot - 1) * GROUP;
      // Entries start after the group's 4-byte header. Each begins with its 16-bit length, which
      // leads to the next, and a zero length ends the walk. The key's length is at offset 4 and
      // its bytes follow.
      for (size_t at = base + 4; Get16(data, at) != 0; at += Get16(data, at)) {
        const std::string key = data.substr(at + 5, static_cast<uint8_t>(data[at + 4]));
        // Only keys starting with 0xFE name a primary key. A split record adds several slots here.
        if (static_cast<uint8_t>(key[0]) == 0xFE) slotsOf[key.substr(1)].insert(slot);
      }
    }
  }
  // Table entries are 4 bytes and g counts from 0, so group 5 is read at 1088. Only the low 16
  // bits are taken, enough for slot numbers this small.
  uint32_t SlotOfGroup(uint32_t g) const { return Get16(map, HEADER + 4 * g); }
};

TEST_F(SalvageTest, EveryRecordOutsideTheDamageIsRecoveredAndLoads) {
  ASSERT_EQ(static_cast<size_t>(RECORDS), slotsOf.size());
  const uint32_t groups = Get16(map, 14);
  ASSERT_GT(groups, 10u);
  const uint32_t middle = SlotOfGroup(groups / 2), other = SlotOfGroup(groups / 3);
  struct Case {
    std::string what;
    std::function<void(std::string &data, std::string &map)> damage;
    std::set<uint32_t> spoiled;  // slots whose records may be lost
  };
  const Case cases[] = {
      {"16 bytes of a group changed",
       [&](std::string &d, std::string &) {
         // Offset 8 is the key length of the group's first entry, so the damage hits that entry's
         // key first. XOR with a nonzero value guarantees that each byte changes.
         for (int i = 0; i < 16; ++i) d[(middle - 1) * GROUP + 8 + i] = static_cast<char>(d[(middle - 1) * GROUP + 8 + i] ^ 0x5A);
       },
       {middle}},
      {"a group cleared", [&](std::string &d, std::string &) { d.replace((middle - 1) * GROUP, GROUP, GROUP, '\0'); },
       {middle}},
      {"two group-table entries swapped",
       [&](std::string &, std::string &m) {
         std::string a = m.substr(HEADER + 4 * (groups / 2), 4);
         m.replace(HEADER + 4 * (groups / 2), 4, m.substr(HEADER + 4 * (groups / 3), 4));
         m.replace(HEADER + 4 * (groups / 3), 4, a);
       },
       {}},
      {"a group-table entry cleared", [&](std::string &, std::string &m) { m.replace(HEADER + 4 * (groups / 3), 4, 4, '\0'); },
       {}},
      {"two groups' used-bytes words changed",
       [&](std::string &d, std::string &) {
         d[(middle - 1) * GROUP + 2] = 0x7F;
         d[(other - 1) * GROUP + 3] = 0x01;
       },
       {middle, other}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the intact bytes, so damage does not add up across cases.
    std::string d = data, m = map;
    c.damage(d, m);
    WriteFileBytes(name + ".krd", d);
    WriteFileBytes(name + ".krm", m);

    // The plain dump does not end as if it had every record.
    auto plain = Tool(dir.path(), {"dump", "CUST", "-o", "plain.jsonl"});
    EXPECT_EQ(1, plain.status) << Said(plain);

    auto salvage = Tool(dir.path(), {"dump", "CUST", "--salvage", "-o", "salvage.jsonl"});
    EXPECT_TRUE(salvage.status == 0 || salvage.status == 1) << Said(salvage);
    EXPECT_NE(salvage.err.find("records and 1 dictionary entries recovered"), std::string::npos) << salvage.err;
    if (!c.spoiled.empty()) {
      EXPECT_EQ(1, salvage.status) << "what was left out is reported";
    }

    Str copy(dir.File("COPY"));
    // COPY outlives a case; records left from the previous one would otherwise count as recovered.
    KorKill(&copy);
    auto load = Tool(dir.path(), {"load", "COPY", "salvage.jsonl", "--create"});
    ASSERT_EQ(0, load.status) << Said(load);
    const std::map<std::string, std::string> copied = Records(dir.File("COPY"));
    int lost = 0;
    for (int i = 0; i < RECORDS; ++i) {
      bool outside = true;
      // One spoiled piece is enough to excuse the loss of a whole record.
      for (uint32_t slot : slotsOf[Key(i)]) outside = outside && c.spoiled.count(slot) == 0;
      auto it = copied.find(Key(i));
      if (it == copied.end()) {
        ++lost;
        EXPECT_FALSE(outside) << Key(i) << " lay outside the damage and was not recovered";
      } else if (outside) {
        EXPECT_EQ(Record(i), it->second) << Key(i);
      }
    }
    if (c.spoiled.empty()) {
      EXPECT_EQ(0, lost);
    }
    // The notes and the dictionary come along.
    Str n(dir.File("COPY")), note("origin"), text, entry("colour"), value;
    int16_t cache = 0, mode = MODE_READ, find = 0;
    KorHandle h = 0;
    ASSERT_EQ(KOR_OK, KorOpen(&n, &cache, &mode, &h));
    EXPECT_EQ(KOR_OK, KorReadNote(&h, &note, &text));
    EXPECT_EQ("made by the test", text.bytes());
    EXPECT_EQ(KOR_OK, KorReadDict(&h, &entry, &value, &find));
    EXPECT_EQ("blue", value.bytes());
    KorClose(&h);
  }
}

}  // namespace

// Whole copies of a dataset: a backup taken while other processes write
// holds a state that existed, and compact packs a thinned dataset into
// fewer groups with the same contents.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Child;
using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::FileExists;
using kortest::ReadFileBytes;
using kortest::Str;
using kortest::TempDir;
using kortest::WriteFileBytes;

constexpr int WRITERS = 4, KEYS = 25, VERSIONS = 120;

// Writer, key number and version, then a body whose length and bytes
// follow from them (some bodies span two 1024-byte groups), and a tag that
// is a secondary key and changes with the version.
std::string Body(int w, int k, int v) {
  size_t length = 100 + static_cast<size_t>(w * 7 + k * 13 + v * 29) % 1500;
  return std::string(length, static_cast<char>('a' + (w + k + v) % 26));
}
std::string Tag(int v) { return "t" + std::to_string(v % 7); }

std::string WriterFile(int w) {
  std::string lines;
  for (int v = 1; v <= VERSIONS; ++v)
    for (int k = 0; k < KEYS; ++k) {
      char key[16];
      std::snprintf(key, sizeof key, "W%dK%02d", w, k);
      lines += std::string("{\"type\":\"record\",\"key\":\"") + key + "\",\"fields\":[" +
               std::to_string(w) + "," + std::to_string(k) + "," + std::to_string(v) + ",\"" +
               Body(w, k, v) + "\",\"" + Tag(v) + "\"]}\n";
    }
  return lines;
}

struct Version {
  int w, k, v;
};

// The records of a dump, checked to be versions that some writer stored.
std::map<std::string, Version> CheckedRecords(const std::string &dump) {
  std::map<std::string, Version> out;
  for (const std::string &line : clitest::Lines(dump)) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (j["type"] != "record") continue;
    std::string key = j["key"];
    const auto &f = j["fields"];
    EXPECT_EQ(f.size(), 5u) << line.substr(0, 200);
    if (f.size() != 5) continue;
    Version v{f[0].get<int>(), f[1].get<int>(), f[2].get<int>()};
    char expected[16];
    std::snprintf(expected, sizeof expected, "W%dK%02d", v.w, v.k);
    EXPECT_EQ(key, expected);
    EXPECT_GE(v.v, 1);
    EXPECT_LE(v.v, VERSIONS);
    EXPECT_TRUE(f[3] == Body(v.w, v.k, v.v)) << key << " holds a body no writer stored";
    EXPECT_EQ(f[4], Tag(v.v)) << key;
    out[key] = v;
  }
  return out;
}

TEST(CliBackupTest, CopyTakenWhileFourProcessesWriteHoldsAStateThatExisted) {
  TempDir dir;
  // The lock settings for several writers, for every process here.
  WriteFileBytes(dir.File("korbase.ini"), "[Options]\nLockTreeDepth=1\nMinDelay=1\n");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KORBASE_INI", dir.File("korbase.ini")}};
  Result r =
      Tool(dir.path(),
           {"create", "D", "--defs", "%,%,&,$,X4$", "--key-length", "8", "--group-size", "1024"},
           "", env);
  ASSERT_EQ(r.status, 0) << Said(r);
  std::vector<Child> writers;
  for (int w = 0; w < WRITERS; ++w) {
    WriteFileBytes(dir.File("w" + std::to_string(w) + ".jsonl"), WriterFile(w));
    writers.push_back(clitest::Start(
        {clitest::ToolPath(), "load", "D", "w" + std::to_string(w) + ".jsonl"}, dir.path(), env));
  }
  // Copy once the writers are well under way.
  for (int tries = 0; tries < 500; ++tries) {
    Result info = Tool(dir.path(), {"info", "D", "--json"}, "", env);
    if (info.status == 0 && nlohmann::json::parse(info.out)["records"].get<int>() >= 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r = Tool(dir.path(), {"backup", "D", "COPY"}, "", env);
  std::vector<Result> loads;
  for (Child &c : writers) loads.push_back(clitest::Finish(c));
  ASSERT_EQ(r.status, 0) << Said(r);  // the copy verified
  EXPECT_NE(r.out.find("Result: no damage found in 'COPY'."), std::string::npos) << r.out;
  for (const Result &load : loads) EXPECT_EQ(load.status, 0) << Said(load);

  r = Tool(dir.path(), {"dump", "COPY", "--records-only"});
  ASSERT_EQ(r.status, 0) << Said(r);
  std::map<std::string, Version> copy = CheckedRecords(r.out);
  r = Tool(dir.path(), {"dump", "D", "--records-only"});
  std::map<std::string, Version> last = CheckedRecords(r.out);
  EXPECT_EQ(last.size(), static_cast<size_t>(WRITERS * KEYS));
  for (const auto &[key, v] : last) EXPECT_EQ(v.v, VERSIONS) << key;
  // A writer stores its keys in rounds, one version of every key a round:
  // in any state that existed, its keys hold one version or two neighbours,
  // the earlier ones on the later keys, and its first keys come first.
  bool between = false;
  for (int w = 0; w < WRITERS; ++w) {
    int high = 0, low = VERSIONS + 1;
    std::vector<int> versions;
    for (int k = 0; k < KEYS; ++k) {
      char key[16];
      std::snprintf(key, sizeof key, "W%dK%02d", w, k);
      auto at = copy.find(key);
      versions.push_back(at == copy.end() ? 0 : at->second.v);
    }
    for (int k = 0; k < KEYS; ++k) {
      high = std::max(high, versions[k]);
      low = std::min(low, versions[k]);
      if (k > 0) {
        EXPECT_LE(versions[k], versions[k - 1]) << "writer " << w << " key " << k;
      }
    }
    EXPECT_LE(high - low, 1) << "writer " << w;
    if (high < VERSIONS) between = true;
  }
  EXPECT_TRUE(between) << "the copy was taken after the writers were done";
  // The copy's header counts what it holds.
  r = Tool(dir.path(), {"info", "COPY", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["records"].get<size_t>(), copy.size());
}

TEST(CliBackupTest, RefusesAnExistingCopyAndAnExclusiveOpen) {
  TempDir dir;
  ASSERT_EQ(Tool(dir.path(), {"create", "D", "--defs", "$"}).status, 0);
  ASSERT_EQ(Tool(dir.path(), {"create", "OLD", "--defs", "%"}).status, 0);
  Result r = Tool(dir.path(), {"backup", "D", "OLD"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("'OLD' exists already"), std::string::npos) << r.err;
  EXPECT_NE(Tool(dir.path(), {"info", "OLD"}).out.find("Definitions: %"), std::string::npos);

  Str name(dir.File("D"));
  int16_t cache = 0, mode = MODE_EXCLUSIVE;
  KorHandle h = 0;
  ASSERT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
  r = Tool(dir.path(), {"backup", "D", "NEW"});
  EXPECT_EQ(r.status, 1) << Said(r);
  EXPECT_NE(r.err.find("KOR_ACCESS_DENIED (3)"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(dir.File("NEW.krd")));
  KorClose(&h);
  r = Tool(dir.path(), {"backup", "D", "NEW"});
  EXPECT_EQ(r.status, 0) << Said(r);
}

TEST(CliCompactTest, NinetyPercentDeletedGivesFewerGroupsAndTheSameContents) {
  TempDir dir;
  ASSERT_EQ(Tool(dir.path(), {"create", "D", "--defs", "$,X8$", "--key-length", "8", "--group-size",
                              "1024", "--groups", "4"})
                .status,
            0);
  std::string lines;
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%04d", i);
    // Every seventh record is long enough to span groups.
    std::string body(i % 7 == 0 ? 1800 : 100, static_cast<char>('a' + i % 26));
    lines += std::string("{\"type\":\"record\",\"key\":\"") + key + "\",\"fields\":[\"" + body +
             "\",\"t" + std::to_string(i % 5) + "\"]}\n";
  }
  lines += "{\"type\":\"note\",\"name\":\"Owner\",\"text\":\"accounts\"}\n";
  lines += "{\"type\":\"dict\",\"name\":\"format\",\"text\":\"v2\"}\n";
  WriteFileBytes(dir.File("in.jsonl"), lines);
  ASSERT_EQ(Tool(dir.path(), {"load", "D", "in.jsonl"}).status, 0);
  {
    Str name(dir.File("D"));
    int16_t cache = 0, mode = MODE_EXCLUSIVE;
    KorHandle h = 0;
    ASSERT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
    for (int i = 0; i < 1000; ++i) {
      if (i % 10 == 0) continue;
      char key[16];
      std::snprintf(key, sizeof key, "K%04d", i);
      Str k(key);
      ASSERT_EQ(KorDelete(&h, &k), KOR_OK) << key;
    }
    ASSERT_EQ(KorClose(&h), KOR_OK);
  }
  auto groups = [&] {
    return nlohmann::json::parse(Tool(dir.path(), {"info", "D", "--json"}).out)["groups"]["live"]
        .get<int>();
  };
  int before = groups();
  Result r = Tool(dir.path(), {"dump", "D"});
  ASSERT_EQ(r.status, 0);
  // Everything but the first line, which names the geometry.
  std::string contents = r.out.substr(r.out.find('\n'));

  // Refused while another program has it open; nothing changes.
  {
    Str name(dir.File("D"));
    int16_t cache = 0, mode = MODE_SHARED_READ;
    KorHandle h = 0;
    ASSERT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
    std::string map = ReadFileBytes(dir.File("D.krm"));
    r = Tool(dir.path(), {"compact", "D"});
    EXPECT_EQ(r.status, 1) << Said(r);
    EXPECT_NE(r.err.find("is open in another program"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(dir.File("D.krm")), map);
    KorClose(&h);
  }

  r = Tool(dir.path(), {"compact", "D"});
  ASSERT_EQ(r.status, 0) << Said(r);
  int after = groups();
  EXPECT_LT(after * 2, before) << r.out;
  EXPECT_NE(r.out.find("compacted 'D': " + std::to_string(before) + " groups to " +
                       std::to_string(after) + ", 100 records with the same notes and dictionary"),
            std::string::npos)
      << r.out;
  r = Tool(dir.path(), {"dump", "D"});
  EXPECT_TRUE(r.out.substr(r.out.find('\n')) == contents) << "the contents changed";
  EXPECT_EQ(Tool(dir.path(), {"verify", "D"}).status, 0);
  // Nothing of the work is left beside it.
  for (const char *left : {".korbase-compact-D.krd", ".korbase-compact-D.krm",
                           ".korbase-compact-D.krf", ".korbase-compact-D.krl"})
    EXPECT_FALSE(FileExists(dir.File(left))) << left;
  // A second compaction finds nothing to gain and keeps everything.
  r = Tool(dir.path(), {"compact", "D"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(groups(), after);
}

}  // namespace

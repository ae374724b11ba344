// Dataset names through the exports: which files a create makes, which set
// an open and a kill find, and that a failed create leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "korbase.h"
#include "support/test_support.h"

namespace {

using kortest::Str;
using kortest::TempDir;

// Every file under the folder, as paths relative to it.
std::set<std::string> FilesUnder(const std::string &root) {
  std::set<std::string> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.insert(std::filesystem::relative(e.path(), root).string());
  }
  return files;
}

int16_t Create(const std::string &name) {
  Str n(name), d("$");
  int16_t keyLength = 10, groupSize = 1024, initial = 1, options = 0;
  return KorCreate(&n, &keyLength, &groupSize, &initial, &options, &d);
}

int16_t Put(const std::string &name, const std::string &key) {
  Str n(name);
  int16_t cache = 0, mode = MODE_EXCLUSIVE;
  KorHandle h = 0;
  int16_t code = KorOpen(&n, &cache, &mode, &h);
  if (code != KOR_OK) return code;
  Str k(key), r("x");
  int16_t options = PUT_PACKED;
  code = KorPut(&h, &k, &r, &options);
  KorClose(&h);
  return code;
}

// The keys of the set the name opens, or the open's code.
std::string Keys(const std::string &name) {
  Str n(name);
  int16_t cache = 0, mode = MODE_READ;
  KorHandle h = 0;
  int16_t code = KorOpen(&n, &cache, &mode, &h);
  if (code != KOR_OK) return "open " + std::to_string(code);
  std::string keys;
  int16_t key = 0, options = GET_NEXT | RETURN_KEYS;
  KorBOF(&h, &key);
  for (;;) {
    Str v, found, primary;
    if (KorGet(&h, &key, &options, &v, &found, &primary, nullptr) != KOR_OK) break;
    keys += (keys.empty() ? "" : ",") + found.bytes();
  }
  KorClose(&h);
  return keys;
}

int16_t Kill(const std::string &name) {
  Str n(name);
  return KorKill(&n);
}

TEST(DatasetNames, EachNameHasFilesOfItsOwn) {
  struct Case {
    std::string folder;                // made under the temporary folder
    std::vector<std::string> names;    // created in it, in turn
    std::set<std::string> files;       // what the folder then holds
  };
  const Case cases[] = {
      // The put makes each set's journal (kind letter j).
      {"s.d", {"a", "b"},
       {"a.krd", "a.krm", "a.krf", "a.krl", "a.krj", "b.krd", "b.krm", "b.krf", "b.krl", "b.krj"}},
      {"v1.2", {"CUST.DAT", "CUST"},
       {"CUST.DAd", "CUST.DAm", "CUST.DAf", "CUST.DAl", "CUST.DAj", "CUST.krd", "CUST.krm", "CUST.krf", "CUST.krl",
        "CUST.krj"}},
      {"x.y.z", {"p.Q", "p.QR"},
       {"p.krd", "p.krm", "p.krf", "p.krl", "p.krj", "p.Qrd", "p.Qrm", "p.Qrf", "p.Qrl", "p.Qrj"}},
      {"plain", {"one.two", "one"}, {"one.twd", "one.twm", "one.twf", "one.twl", "one.twj", "one.krd", "one.krm",
                                     "one.krf", "one.krl", "one.krj"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    const std::string folder = dir.File(c.folder);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    for (size_t i = 0; i < c.names.size(); ++i) {
      ASSERT_EQ(KOR_OK, Create(folder + "/" + c.names[i])) << c.names[i];
      ASSERT_EQ(KOR_OK, Put(folder + "/" + c.names[i], "key" + std::to_string(i))) << c.names[i];
    }
    EXPECT_EQ(c.files, FilesUnder(folder));
    // Each name opens its own set; killing one leaves the other whole.
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ("key" + std::to_string(i), Keys(folder + "/" + c.names[i]));
    EXPECT_EQ(KOR_OK, Kill(folder + "/" + c.names[0]));
    EXPECT_EQ("key1", Keys(folder + "/" + c.names[1]));
    EXPECT_EQ("open " + std::to_string(KOR_DOS_ERROR), Keys(folder + "/" + c.names[0]));
  }
}

// A set made under the older rule, which took a dot in a folder's name for
// the extension: s.d/a named the files s.d/d, s.d/m, s.d/f and s.d/l. Every
// name in that folder without a set of its own still finds it.
TEST(DatasetNames, ASetNamedByTheOlderRuleIsStillFound) {
  TempDir dir;
  const std::string folder = dir.File("s.d");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(KOR_OK, Create(folder + "/a"));
  ASSERT_EQ(KOR_OK, Put(folder + "/a", "old"));
  for (const char *letter : {"d", "m", "f", "l", "j"}) {
    std::filesystem::rename(folder + "/a.kr" + letter, folder + "/" + letter);
  }
  EXPECT_EQ("old", Keys(folder + "/a"));
  EXPECT_EQ("old", Keys(folder + "/b"));
  EXPECT_EQ(KOR_OK, Put(folder + "/a", "older"));
  EXPECT_EQ("old,older", Keys(folder + "/b"));
  // A set made now under one of those names is that name's own.
  ASSERT_EQ(KOR_OK, Create(folder + "/c"));
  EXPECT_EQ("", Keys(folder + "/c"));
  EXPECT_EQ("old,older", Keys(folder + "/a"));
  EXPECT_EQ(KOR_OK, Kill(folder + "/a"));
  EXPECT_EQ((std::set<std::string>{"c.krd", "c.krm", "c.krf", "c.krl"}), FilesUnder(folder));
}

TEST(DatasetNames, AFailedCreateLeavesNoFile) {
  struct Case {
    std::string what;
    std::string name;
    std::function<void(const std::string &folder)> prepare;
  };
  const Case cases[] = {
      {"in a folder that is not there", "none/b", [](const std::string &) {}},
      {"first-key file's name taken by a folder", "x",
       [](const std::string &folder) { mkdir((folder + "/x.krf").c_str(), 0700); }},
      {"map file's name taken by a folder", "y",
       [](const std::string &folder) { mkdir((folder + "/y.krm").c_str(), 0700); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir.path());
    const std::set<std::string> before = FilesUnder(dir.path());
    EXPECT_NE(KOR_OK, Create(dir.File(c.name)));
    EXPECT_EQ(before, FilesUnder(dir.path()));
  }
  // A name through a folder and back names the set in the folder it
  // leads to (the path is completed as text, the folder need not exist).
  TempDir dir;
  EXPECT_EQ(KOR_OK, Create(dir.File("a/../b")));
  EXPECT_EQ((std::set<std::string>{"b.krd", "b.krm", "b.krf", "b.krl"}), FilesUnder(dir.path()));
}

}  // namespace

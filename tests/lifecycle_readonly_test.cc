// A dataset on a read-only file system: the read-only open (mode 0) and
// validation work, with or without a lock file there, since a read-only
// open takes no byte lock once the probe has found that locks do not work;
// the modes that need locks or writes are refused. The file system is a
// small one mounted for the test, which needs the right to mount (the test
// is skipped without it).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "korbase.h"
#include "support/test_support.h"

namespace {

using kortest::Str;

class ReadOnlyVolume : public ::testing::Test {
 protected:
  kortest::TempDir dir;
  std::string root, name;
  bool mounted = false;

  void SetUp() override {
    root = dir.File("volume");
    name = root + "/CUST";
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    if (mount("korbase-test", root.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount here";
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount(root.c_str());
  }
  void MakeReadOnly() {
    ASSERT_EQ(0, mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
  }
};

TEST_F(ReadOnlyVolume, ReadOnlyOpenAndValidationWork) {
  for (bool withLockFile : {true, false}) {
    SCOPED_TRACE(withLockFile ? "lock file there" : "no lock file");
    ASSERT_EQ(0, mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, nullptr));
    Str n(name), d("$");
    int16_t keyLength = 10, groupSize = 1024, initial = 1, options = 0, cache = 0, mode = MODE_EXCLUSIVE;
    KorKill(&n);
    ASSERT_EQ(KOR_OK, KorCreate(&n, &keyLength, &groupSize, &initial, &options, &d));
    KorHandle h = 0;
    ASSERT_EQ(KOR_OK, KorOpen(&n, &cache, &mode, &h));
    Str k("k1"), r("hello");
    int16_t put = PUT_PACKED;
    ASSERT_EQ(KOR_OK, KorPut(&h, &k, &r, &put));
    ASSERT_EQ(KOR_OK, KorClose(&h));
    if (!withLockFile) {
      ASSERT_EQ(0, std::remove((name + ".krl").c_str()));
    }
    MakeReadOnly();

    mode = MODE_READ;
    ASSERT_EQ(KOR_OK, KorOpen(&n, &cache, &mode, &h));
    Str value("k1"), found, primary, record;
    int16_t key = 0, get = GET_FIND | RETURN_PACKED;
    EXPECT_EQ(KOR_OK, KorGet(&h, &key, &get, &value, &found, &primary, &record));
    EXPECT_EQ("hello", record.bytes());
    EXPECT_EQ(KOR_ACCESS_DENIED, KorPut(&h, &k, &r, &put));
    EXPECT_EQ(KOR_OK, KorClose(&h));

    Str report;
    int16_t flag = 0;
    EXPECT_EQ(KOR_OK, KorVal(&n, &report, &flag));
    EXPECT_EQ("-EOF-,Groups Expected = 1,Groups Found    = 1,", report.bytes());

    for (int16_t refused : {MODE_EXCLUSIVE, MODE_SHARED_READ, MODE_SHARED_UPDATE}) {
      KorHandle other = 0;
      int16_t m = refused;
      EXPECT_NE(KOR_OK, KorOpen(&n, &cache, &m, &other)) << refused;
    }
    EXPECT_EQ(withLockFile, kortest::FileExists(name + ".krl"));
  }
}

}  // namespace

// The configuration reader, the lock trace sink, the message queue and the
// volume queries of the platform layer.
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korbase.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace plat = kor::plat;
using kortest::TempDir;

namespace {

// Points an environment variable at a path for the life of the object.
struct ScopedEnv {
  std::string name;
  explicit ScopedEnv(const std::string &variable, const std::string &value) : name(variable) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

TEST(PlatformProfile, ReadsIntegersAsTheWindowsProfileReaderDoes) {
  TempDir dir;
  std::string ini = dir.File("korbase.ini");
  kortest::WriteFileBytes(ini,
                          "; a comment line\r\n"
                          "[Other]\r\n"
                          "TraceLocks=99\r\n"
                          "\r\n"
                          "  [ options ]  \r\n"
                          "  tracelocks = 16\r\n"
                          "LockRetries=70000\n"
                          "MinDelay=-5\n"
                          "TimeDelay= 12abc\n"
                          "Empty=\n"
                          "Blank=   \n"
                          "Quoted=\"42\"\n"
                          "Plus=+7\n"
                          "Words=abc\n"
                          "Wraps=4294967297\n"
                          "Dash=-\n"
                          "NoEquals\n"
                          "LockTreeDepth=3\n"
                          "LockTreeDepth=4\n" +
                              std::string(3000, 'x') + "=1\n" +
                              "AfterALongLine=5\n"
                              "[Next]\n"
                              "Later=8\n");
  ScopedEnv env("KORBASE_INI", ini);
  struct Case {
    const char *section;
    const char *key;
    int32_t fallback;
    uint32_t expected;
  } cases[] = {
      {"Options", "TraceLocks", 0, 16},        // names in any case, blanks around
      {"OPTIONS", "LOCKRETRIES", 8000, 70000},  // the full value; callers cut it
      {"Options", "MinDelay", 3, 0xFFFFFFFBu},  // -5 as a 32-bit value
      {"Options", "TimeDelay", 0, 12},          // the leading digits
      {"Options", "Empty", 77, 77},             // no value: the default
      {"Options", "Blank", 77, 77},
      {"Options", "Quoted", 0, 42},
      {"Options", "Plus", 0, 7},
      {"Options", "Words", 9, 0},  // a value without digits is 0
      {"Options", "Wraps", 0, 1},
      {"Options", "Dash", 9, 0},
      {"Options", "NoEquals", 6, 6},
      {"Options", "LockTreeDepth", 2, 3},  // the first of two
      {"Options", "AfterALongLine", 0, 5},
      {"Options", "Missing", 2, 2},
      {"Options", "Missing", -1, 0xFFFFFFFFu},
      {"Options", "Later", 1, 1},  // belongs to the next section
      {"Other", "TraceLocks", 0, 99},
      {"Next", "Later", 0, 8},
      {"Absent", "TraceLocks", 4, 4},
      {"Options", "", 4, 4},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(plat::ProfileInt(c.section, c.key, c.fallback), c.expected) << c.section << "/" << c.key;
  }
  EXPECT_EQ(plat::ProfileInt(nullptr, "TraceLocks", 5), 5u);
  EXPECT_EQ(plat::ProfileInt("Options", nullptr, 5), 5u);
}

TEST(PlatformProfile, MissingFileGivesDefaults) {
  TempDir dir;
  ScopedEnv env("KORBASE_INI", dir.File("absent.ini"));
  EXPECT_EQ(plat::ProfileInt("Options", "LockRetries", 8000), 8000u);
  EXPECT_EQ(plat::ProfileInt("Options", "TimeDelay", 0), 0u);
  // A folder in place of the file reads as no file.
  ScopedEnv folder("KORBASE_INI", dir.path());
  EXPECT_EQ(plat::ProfileInt("Options", "MinDelay", 3), 3u);
}

TEST(PlatformTraceSink, UsedOnlyWhileTheFileExists) {
  TempDir dir;
  std::string sink = dir.File("trace.txt");
  unsetenv("KORBASE_TRACE");
  EXPECT_FALSE(plat::FindTraceSink());

  ScopedEnv env("KORBASE_TRACE", sink);
  EXPECT_FALSE(plat::FindTraceSink());
  plat::TraceSinkReplace("lost", 4);
  EXPECT_FALSE(kortest::FileExists(sink));  // never created by the library

  kortest::WriteFileBytes(sink, "");
  ASSERT_TRUE(plat::FindTraceSink());
  EXPECT_EQ(plat::TraceSinkLength(), 0u);
  plat::TraceSinkReplace("first line\r\n", 12);
  EXPECT_EQ(plat::TraceSinkLength(), 12u);
  char buffer[64] = {0};
  EXPECT_EQ(plat::TraceSinkRead(buffer, sizeof buffer), 12u);
  EXPECT_EQ(std::string(buffer, 12), "first line\r\n");
  EXPECT_EQ(plat::TraceSinkRead(buffer, 5), 5u);  // no more than asked
  EXPECT_EQ(plat::TraceSinkRead(nullptr, 5), 0u);

  plat::TraceSinkReplace("short", 5);  // a shorter text leaves nothing of the old
  EXPECT_EQ(kortest::ReadFileBytes(sink), "short");
  std::string big(16384, 'z');
  plat::TraceSinkReplace(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(kortest::ReadFileBytes(sink), big);
  plat::TraceSinkReplace(nullptr, 10);
  EXPECT_EQ(kortest::FileSize(sink), 0);

  std::remove(sink.c_str());
  EXPECT_FALSE(plat::FindTraceSink());
  EXPECT_EQ(plat::TraceSinkLength(), 0u);
}

std::vector<int> gOrder;
void Record(void *context) { gOrder.push_back(static_cast<int>(reinterpret_cast<intptr_t>(context))); }
void PostFromInside(void *) {
  gOrder.push_back(100);
  plat::PostCallback(Record, reinterpret_cast<void *>(101));
}

TEST(PlatformMessages, OneAtATimeInTheOrderPosted) {
  gOrder.clear();
  EXPECT_FALSE(plat::DispatchOneMessage());
  plat::PostCallback(Record, reinterpret_cast<void *>(1));
  KorPostMessage(Record, reinterpret_cast<void *>(2));
  plat::PostCallback(PostFromInside, nullptr);
  plat::PostCallback(Record, reinterpret_cast<void *>(3));
  plat::PostCallback(nullptr, nullptr);  // nothing to run: not queued
  KorPostMessage(nullptr, nullptr);

  EXPECT_TRUE(plat::DispatchOneMessage());
  EXPECT_EQ(gOrder, (std::vector<int>{1}));
  while (plat::DispatchOneMessage()) {
  }
  // A message posted while one runs joins the end of the queue.
  EXPECT_EQ(gOrder, (std::vector<int>{1, 2, 100, 3, 101}));
  EXPECT_FALSE(plat::DispatchOneMessage());
}

TEST(PlatformMessages, EachThreadHasItsOwnQueue) {
  gOrder.clear();
  plat::PostCallback(Record, reinterpret_cast<void *>(1));
  bool otherRan = true;
  std::thread other([&] {
    otherRan = plat::DispatchOneMessage();
    // Left queued when the thread ends: dropped with the thread.
    plat::PostCallback(Record, reinterpret_cast<void *>(9));
  });
  other.join();
  EXPECT_FALSE(otherRan);
  EXPECT_TRUE(plat::DispatchOneMessage());
  EXPECT_FALSE(plat::DispatchOneMessage());
  EXPECT_EQ(gOrder, (std::vector<int>{1}));
}

TEST(PlatformVolumes, DriveTypeOfPathsThatDoNotExistYet) {
  TempDir dir;
  uint32_t here = plat::DriveType(dir.path().c_str());
  EXPECT_NE(here, plat::kDriveUnknown);
  EXPECT_EQ(plat::DriveType(dir.File("x.krl").c_str()), here);
  EXPECT_EQ(plat::DriveType(dir.File("no/such/x.krl").c_str()), here);
  EXPECT_EQ(plat::DriveType("/no/such/folder/file"), plat::DriveType("/"));
  EXPECT_NE(plat::DriveType(""), plat::kDriveUnknown);
  EXPECT_NE(plat::DriveType(nullptr), plat::kDriveUnknown);
  // /proc is not remote, not a CD and not a RAM disk.
  EXPECT_EQ(plat::DriveType("/proc/self"), plat::kDriveFixed);
}

TEST(PlatformVolumes, RamDisk) {
  struct statvfs probe;
  if (statvfs("/dev/shm", &probe) != 0) GTEST_SKIP() << "no /dev/shm";
  std::string output;
  kortest::RunProgram({"/bin/sh", "-c", "stat -f -c %T /dev/shm"}, &output);
  if (output.rfind("tmpfs", 0) != 0) GTEST_SKIP() << "/dev/shm is " << output;
  EXPECT_EQ(plat::DriveType("/dev/shm"), plat::kDriveRamdisk);
  EXPECT_EQ(plat::DriveType("/dev/shm/not-there.krl"), plat::kDriveRamdisk);
}

TEST(PlatformVolumes, DiskGeometryMatchesTheFileSystem) {
  TempDir dir;
  struct statvfs info;
  ASSERT_EQ(statvfs(dir.path().c_str(), &info), 0);
  uint32_t sectors = 0, bytes = 0, freeClusters = 0, total = 0;
  ASSERT_TRUE(plat::DiskFreeSpace(dir.File("new.krd").c_str(), &sectors, &bytes, &freeClusters, &total));
  EXPECT_EQ(static_cast<unsigned long>(sectors) * bytes, info.f_bsize);
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeClusters, total);
  // Outputs the caller does not want may be left out.
  EXPECT_TRUE(plat::DiskFreeSpace(dir.path().c_str(), &sectors, nullptr, nullptr, nullptr));
}

}  // namespace

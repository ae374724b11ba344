// File handles of the platform layer: reading, writing, positions, access
// checks, error numbers and path names.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace plat = kor::plat;
using kortest::TempDir;

namespace {

constexpr uint16_t kReadDenyNone = 0x40;
constexpr uint16_t kReadWriteDenyNone = 0x42;

std::string ReadAll(plat::FileHandle h, uint32_t count) {
  std::string out(count, '\0');
  int32_t n = plat::ReadFile(h, out.data(), count);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST(PlatformFiles, WriteSeekReadRoundTrip) {
  TempDir dir;
  std::string path = dir.File("a.bin");
  plat::FileHandle h = plat::CreateFile(path.c_str());
  ASSERT_GT(h, 0);
  ASSERT_EQ(plat::WriteFile(h, "hello world", 11), 11);
  EXPECT_EQ(plat::SeekFile(h, 0, 1), 11);

  EXPECT_EQ(plat::SeekFile(h, 0, 0), 0);
  EXPECT_EQ(ReadAll(h, 5), "hello");
  EXPECT_EQ(plat::SeekFile(h, 1, 1), 6);  // relative to the position after the read
  EXPECT_EQ(ReadAll(h, 100), "world");    // short read at the end
  EXPECT_EQ(ReadAll(h, 10), "");          // at the end: 0 bytes, not a failure
  EXPECT_EQ(plat::SeekFile(h, -5, 2), 6);
  EXPECT_EQ(ReadAll(h, 5), "world");

  // A write beyond the end grows the file with zeros in between.
  EXPECT_EQ(plat::SeekFile(h, 20, 0), 20);
  EXPECT_EQ(plat::WriteFile(h, "!", 1), 1);
  EXPECT_EQ(plat::WriteFile(h, "", 0), 0);
  ASSERT_TRUE(plat::CloseFile(h));
  EXPECT_EQ(kortest::ReadFileBytes(path), std::string("hello world") + std::string(9, '\0') + "!");
}

TEST(PlatformFiles, SeekErrors) {
  TempDir dir;
  plat::FileHandle h = plat::CreateFile(dir.File("s").c_str());
  ASSERT_GT(h, 0);
  ASSERT_EQ(plat::WriteFile(h, "abc", 3), 3);
  struct Case {
    int64_t offset;
    int origin;
    uint32_t error;
  } cases[] = {
      {-1, 0, plat::kErrNegativeSeek},
      {-4, 2, plat::kErrNegativeSeek},
      {-4, 1, plat::kErrNegativeSeek},
      {0, 3, plat::kErrInvalidParameter},
      {INT64_MAX, 1, plat::kErrInvalidParameter},  // 3 + INT64_MAX overflows
  };
  for (const Case &c : cases) {
    plat::SetLastError(0);
    EXPECT_EQ(plat::SeekFile(h, c.offset, c.origin), -1) << c.offset << " from " << c.origin;
    EXPECT_EQ(plat::GetLastError(), c.error) << c.offset << " from " << c.origin;
    // A refused seek leaves the position alone.
    EXPECT_EQ(plat::SeekFile(h, 0, 1), 3);
  }
  plat::CloseFile(h);
}

TEST(PlatformFiles, SetEndOfFileCutsAndGrowsAtThePosition) {
  TempDir dir;
  std::string path = dir.File("e");
  plat::FileHandle h = plat::CreateFile(path.c_str());
  ASSERT_EQ(plat::WriteFile(h, "0123456789", 10), 10);
  ASSERT_EQ(plat::SeekFile(h, 4, 0), 4);
  ASSERT_TRUE(plat::SetEndOfFile(h));
  EXPECT_EQ(kortest::FileSize(path), 4);
  EXPECT_EQ(plat::SeekFile(h, 0, 1), 4);
  ASSERT_EQ(plat::SeekFile(h, 100, 0), 100);
  ASSERT_TRUE(plat::SetEndOfFile(h));
  EXPECT_EQ(kortest::FileSize(path), 100);
  plat::CloseFile(h);
  EXPECT_EQ(kortest::ReadFileBytes(path).substr(0, 5), std::string("0123") + '\0');
}

TEST(PlatformFiles, CreateTruncatesAnExistingFile) {
  TempDir dir;
  std::string path = dir.File("t");
  kortest::WriteFileBytes(path, "old contents");
  plat::FileHandle h = plat::CreateFile(path.c_str());
  ASSERT_GT(h, 0);
  EXPECT_EQ(kortest::FileSize(path), 0);
  // Created files are open for reading and writing.
  EXPECT_EQ(plat::WriteFile(h, "xy", 2), 2);
  EXPECT_EQ(plat::SeekFile(h, 0, 0), 0);
  EXPECT_EQ(ReadAll(h, 2), "xy");
  plat::CloseFile(h);
}

// The descriptor under every handle is read-write, so the layer itself must
// refuse what the handle's access does not allow.
TEST(PlatformFiles, AccessOfTheHandleIsEnforced) {
  TempDir dir;
  std::string path = dir.File("r");
  kortest::WriteFileBytes(path, "data");
  struct Case {
    uint16_t flags;
    bool canRead;
    bool canWrite;
  } cases[] = {
      {0x00, true, false}, {0x20, true, false}, {0x40, true, false},
      {0x03, true, false},  // an unknown access value reads only
      {0x0F, true, false}, {0x41, false, true}, {0x42, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    plat::FileHandle h = plat::OpenFile(path.c_str(), static_cast<uint16_t>((c.flags & 0x0F) | 0x40));
    ASSERT_GT(h, 0);
    char buffer[4];
    plat::SetLastError(0);
    int32_t read = plat::ReadFile(h, buffer, 4);
    if (c.canRead) {
      EXPECT_EQ(read, 4);
    } else {
      EXPECT_EQ(read, -1);
      EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);
    }
    plat::SeekFile(h, 0, 0);
    plat::SetLastError(0);
    int32_t written = plat::WriteFile(h, "DATA", 4);
    bool truncated = plat::SetEndOfFile(h);
    if (c.canWrite) {
      EXPECT_EQ(written, 4);
      EXPECT_TRUE(truncated);
    } else {
      EXPECT_EQ(written, -1);
      EXPECT_FALSE(truncated);
      EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);
      EXPECT_EQ(kortest::ReadFileBytes(path), "data");
    }
    plat::CloseFile(h);
    kortest::WriteFileBytes(path, "data");
  }
}

// The checks on a file its user may only read; returns what went wrong, or
// an empty text. Runs in a child process where the test runs as the
// superuser, whom permissions do not bind.
std::string ReadOnlyChecks(const std::string &path) {
  plat::FileHandle h = plat::OpenFile(path.c_str(), kReadDenyNone);
  if (h <= 0) return "read open failed: " + std::to_string(plat::GetLastError());
  if (ReadAll(h, 3) != "abc") return "contents not read";
  // No write lock can be taken through a descriptor that is only readable:
  // reported as a file that does not do byte locks.
  if (plat::LockFile(h, 0, 1)) return "locked through a read-only descriptor";
  if (plat::GetLastError() != plat::kErrInvalidFunction) {
    return "lock error " + std::to_string(plat::GetLastError());
  }
  plat::CloseFile(h);
  if (plat::OpenFile(path.c_str(), kReadWriteDenyNone) != plat::kBadFile) return "opened for writing";
  if (plat::GetLastError() != plat::kErrAccessDenied) return "write open error";
  if (plat::CreateFile(path.c_str()) != plat::kBadFile) return "created over it";
  if (plat::GetLastError() != plat::kErrAccessDenied) return "create error";
  return "";
}

TEST(PlatformFiles, ReadOnlyFileOpensForReadingOnly) {
  TempDir dir;
  std::string path = dir.File("ro");
  kortest::WriteFileBytes(path, "abc");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(ReadOnlyChecks(path), "");
  } else {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipes[0]);
      std::string problem = setgid(65534) == 0 && setuid(65534) == 0 ? ReadOnlyChecks(path) : "setuid";
      ssize_t ignored = write(pipes[1], problem.data(), problem.size());
      (void)ignored;
      _exit(0);
    }
    close(pipes[1]);
    char buffer[256];
    ssize_t n = read(pipes[0], buffer, sizeof buffer);
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "");
  }
  EXPECT_EQ(kortest::ReadFileBytes(path), "abc");
}

TEST(PlatformFiles, OpenFailuresGiveWindowsErrorNumbers) {
  TempDir dir;
  std::string file = dir.File("present");
  kortest::WriteFileBytes(file, "x");
  std::string longName(300, 'n');
  struct Case {
    std::string path;
    uint32_t error;
  } cases[] = {
      {dir.File("absent"), plat::kErrFileNotFound},
      {dir.File("no/such/folder/file"), plat::kErrPathNotFound},
      {file + "/below-a-file", plat::kErrPathNotFound},
      {dir.path(), plat::kErrAccessDenied},  // a folder
      {"/dev/null", plat::kErrAccessDenied},  // not a regular file
      {"", plat::kErrPathNotFound},
      {dir.File(longName), plat::kErrFilenameTooLong},
  };
  for (const Case &c : cases) {
    plat::SetLastError(0);
    EXPECT_EQ(plat::OpenFile(c.path.c_str(), kReadDenyNone), plat::kBadFile) << c.path;
    EXPECT_EQ(plat::GetLastError(), c.error) << c.path;
  }
  plat::SetLastError(0);
  EXPECT_EQ(plat::OpenFile(nullptr, kReadDenyNone), plat::kBadFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
  EXPECT_EQ(plat::CreateFile(dir.File("no/such/x").c_str()), plat::kBadFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
  EXPECT_EQ(plat::CreateFile(dir.path().c_str()), plat::kBadFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);
}

TEST(PlatformFiles, HandlesAreSmallNumbersAndDeadHandlesAreRefused) {
  TempDir dir;
  std::string path = dir.File("h");
  kortest::WriteFileBytes(path, "x");
  plat::FileHandle first = plat::OpenFile(path.c_str(), kReadDenyNone);
  plat::FileHandle second = plat::OpenFile(path.c_str(), kReadDenyNone);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_LT(second, 1000);
  ASSERT_TRUE(plat::CloseFile(first));
  // The freed number is given out again.
  plat::FileHandle third = plat::OpenFile(path.c_str(), kReadDenyNone);
  EXPECT_EQ(third, first);

  char byte;
  for (plat::FileHandle dead : {plat::kNoFile, plat::kBadFile, 123456, INT32_MAX, second}) {
    if (dead == second) {
      ASSERT_TRUE(plat::CloseFile(second));
    }
    SCOPED_TRACE(dead);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::CloseFile(dead));
    EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidHandle);
    EXPECT_EQ(plat::ReadFile(dead, &byte, 1), -1);
    EXPECT_EQ(plat::WriteFile(dead, &byte, 1), -1);
    EXPECT_EQ(plat::SeekFile(dead, 0, 0), -1);
    EXPECT_FALSE(plat::SetEndOfFile(dead));
    EXPECT_FALSE(plat::LockFile(dead, 0, 1));
    EXPECT_FALSE(plat::UnlockFile(dead, 0, 1));
    EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidHandle);
  }
  plat::CloseFile(third);
}

TEST(PlatformFiles, RunningOutOfDescriptorsGivesErrorFour) {
  TempDir dir;
  std::string path = dir.File("many");
  kortest::WriteFileBytes(path, "x");
  // A low descriptor limit for the duration of the test, so that it runs
  // out quickly whatever the system allows.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<plat::FileHandle> handles;
  plat::FileHandle h;
  while (handles.size() < 100 && (h = plat::OpenFile(path.c_str(), kReadDenyNone)) > 0) {
    handles.push_back(h);
  }
  uint32_t error = plat::GetLastError();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(handles.size(), 100u);
  EXPECT_EQ(error, plat::kErrTooManyOpenFiles);
  for (plat::FileHandle each : handles) EXPECT_TRUE(plat::CloseFile(each));
  h = plat::OpenFile(path.c_str(), kReadDenyNone);
  EXPECT_GT(h, 0);
  plat::CloseFile(h);
}

// A write the file system cannot take in full fails as a full disk, and the
// position stays where the write began.
TEST(PlatformFiles, WriteThatDoesNotFitIsADiskFull) {
  TempDir dir;
  plat::FileHandle h = plat::CreateFile(dir.File("full").c_str());
  ASSERT_GT(h, 0);
  ASSERT_EQ(plat::SeekFile(h, 100, 0), 100);
  std::string block(4000, 'b');
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1000;  // the file may not grow past 1000 bytes
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int32_t written = plat::WriteFile(h, block.data(), static_cast<uint32_t>(block.size()));
  uint32_t error = plat::GetLastError();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(error, plat::kErrDiskFull);
  EXPECT_EQ(plat::SeekFile(h, 0, 1), 100);
  plat::CloseFile(h);
}

TEST(PlatformFiles, DeleteFile) {
  TempDir dir;
  std::string path = dir.File("d");
  kortest::WriteFileBytes(path, "x");
  EXPECT_TRUE(plat::DeleteFile(path.c_str()));
  EXPECT_FALSE(kortest::FileExists(path));
  EXPECT_FALSE(plat::DeleteFile(path.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_FALSE(plat::DeleteFile(dir.File("no/such").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
  EXPECT_FALSE(plat::DeleteFile(nullptr));
}

// A rename replaces the file under the new name in one step: a handle
// opened on the old target keeps reading the old file, and the new name
// shows the renamed one.
TEST(PlatformFiles, RenameReplacesTheTarget) {
  TempDir dir;
  const std::string from = dir.File("new"), to = dir.File("old");
  kortest::WriteFileBytes(from, "fresh");
  kortest::WriteFileBytes(to, "stale");
  plat::FileHandle held = plat::OpenFile(to.c_str(), kReadDenyNone);
  ASSERT_GT(held, 0);
  EXPECT_TRUE(plat::RenameFile(from.c_str(), to.c_str()));
  EXPECT_FALSE(kortest::FileExists(from));
  EXPECT_EQ(kortest::ReadFileBytes(to), "fresh");
  EXPECT_EQ(ReadAll(held, 5), "stale");
  EXPECT_FALSE(plat::IsFileAtPath(held, to.c_str()));
  plat::CloseFile(held);
  EXPECT_FALSE(plat::RenameFile(from.c_str(), to.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_FALSE(plat::RenameFile(to.c_str(), dir.File("no/such").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
  EXPECT_FALSE(plat::RenameFile(nullptr, to.c_str()));
}

// The folder a name lies in is flushed, whatever the file itself is: a
// name already renamed away, a bare name in the working folder, a file
// at the root; a folder that does not exist is the path's error.
TEST(PlatformFiles, FlushFolderOfTakesTheFolderOfTheName) {
  TempDir dir;
  struct Case {
    std::string path;
    bool flushed;
    uint32_t error;
  };
  for (const Case &c : {Case{dir.File("renamed-away"), true, 0}, Case{"bare-name", true, 0}, Case{"/x", true, 0},
                        Case{dir.File("no/such"), false, plat::kErrPathNotFound},
                        Case{"", false, plat::kErrPathNotFound}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.flushed, plat::FlushFolderOf(c.path.c_str()));
    if (!c.flushed) {
      EXPECT_EQ(c.error, plat::GetLastError());
    }
  }
  EXPECT_FALSE(plat::FlushFolderOf(nullptr));
}

TEST(PlatformFiles, LastErrorBelongsToTheThread) {
  plat::SetLastError(plat::kErrDiskFull);
  uint32_t seen = 1;
  std::thread other([&] { seen = plat::GetLastError(); });
  other.join();
  EXPECT_EQ(seen, plat::kErrSuccess);
  EXPECT_EQ(plat::GetLastError(), plat::kErrDiskFull);
}

std::string Cwd() {
  char buffer[PATH_MAX];
  EXPECT_NE(getcwd(buffer, sizeof buffer), nullptr);
  return buffer;
}

std::string Parent(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string &folder, const std::string &name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

TEST(PlatformFiles, FullPathNameIsLexical) {
  std::string cwd = Cwd();
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"CUST.krd", Join(cwd, "CUST.krd")},
      {"./a/./b//c/../d", Join(cwd, "a/b/d")},
      {"../x", Join(Parent(cwd), "x")},
      {"/abs//path/./f", "/abs/path/f"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"/tmp/dir/", "/tmp/dir"},
      {"/a/.../b", "/a/.../b"},  // three dots are a name
      {"D:\\DIR.X\\Y", Join(cwd, "D:\\DIR.X\\Y")},
      {"/does/not/exist.krm", "/does/not/exist.krm"},
  };
  for (const Case &c : cases) {
    char out[256];
    ASSERT_TRUE(plat::FullPathName(c.name.c_str(), out, sizeof out)) << c.name;
    EXPECT_EQ(std::string(out), c.expected) << c.name;
  }
}

TEST(PlatformFiles, FullPathNameRespectsCapacity) {
  const std::string name = "/exactly/this";  // 13 characters
  char out[32];
  std::memset(out, '#', sizeof out);
  ASSERT_TRUE(plat::FullPathName(name.c_str(), out, name.size() + 1));
  EXPECT_STREQ(out, name.c_str());

  std::memset(out, '#', sizeof out);
  EXPECT_FALSE(plat::FullPathName(name.c_str(), out, name.size()));
  EXPECT_EQ(out[0], '#');  // left as it was
  EXPECT_EQ(out[name.size()], '#');

  // A long name that only normalises down to something short still fits.
  std::string winding = "/a";
  for (int i = 0; i < 200; ++i) winding += "/./b/..";
  ASSERT_TRUE(plat::FullPathName(winding.c_str(), out, 8));
  EXPECT_STREQ(out, "/a");

  EXPECT_FALSE(plat::FullPathName("", out, sizeof out));
  EXPECT_FALSE(plat::FullPathName(nullptr, out, sizeof out));
  EXPECT_FALSE(plat::FullPathName("x", nullptr, 10));
  EXPECT_FALSE(plat::FullPathName("x", out, 0));
  EXPECT_FALSE(plat::FullPathName(std::string(5000, 'q').c_str(), out, sizeof out));
}

}  // namespace

namespace {

std::string ViewBytes(const uint8_t *view, uint32_t offset, uint32_t count) {
  std::string bytes(count, '?');
  if (!plat::ReadFileView(view, offset, bytes.data(), count)) return "failed";
  return bytes;
}

}  // namespace

// A view shows every write to the file at once: through the handle it was
// made from, through another handle, from another process, and after the
// handle it was made from is closed.
TEST(PlatformFiles, AFileViewShowsEveryWriteAtOnce) {
  TempDir dir;
  const std::string path = dir.File("map");
  kortest::WriteFileBytes(path, std::string(2000, '.'));
  plat::FileHandle mine = plat::OpenFile(path.c_str(), 0x42);
  plat::FileHandle other = plat::OpenFile(path.c_str(), 0x42);
  ASSERT_GT(mine, 0);
  ASSERT_GT(other, 0);
  const uint8_t *view = plat::MapFileView(mine, 1068);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ("....", ViewBytes(view, 1056, 4));
  auto writeAt = [](plat::FileHandle file, int64_t offset, const std::string &bytes) {
    ASSERT_EQ(offset, plat::SeekFile(file, offset, 0));
    ASSERT_EQ(static_cast<int32_t>(bytes.size()), plat::WriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size())));
  };
  writeAt(mine, 1056, "abcd");
  EXPECT_EQ("abcd....", ViewBytes(view, 1056, 8));
  writeAt(other, 1060, "efgh");
  EXPECT_EQ("abcdefgh....", ViewBytes(view, 1056, 12));
  pid_t child = fork();
  if (child == 0) {
    // A process of its own: its writes go through a descriptor of its own.
    int fd = open(path.c_str(), O_WRONLY);
    _exit(fd >= 0 && pwrite(fd, "ijkl", 4, 1064) == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_EQ(0, status);
  EXPECT_EQ("abcdefghijkl", ViewBytes(view, 1056, 12));
  ASSERT_TRUE(plat::CloseFile(mine));
  writeAt(other, 0, "mn");
  EXPECT_EQ("mn..", ViewBytes(view, 0, 4));
  plat::UnmapFileView(view, 1068);
  EXPECT_EQ(nullptr, plat::MapFileView(9999, 1068));
  plat::CloseFile(other);
}

// Byte-range locks and open-time sharing between handles of one process
// and between processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

extern char **environ;

namespace plat = kor::plat;
using kortest::TempDir;

namespace {

// A second process running tests/helpers/plat_agent.cc, driven one command
// at a time.
struct Agent {
  pid_t pid = -1;
  FILE *to = nullptr;
  FILE *from = nullptr;

  Agent() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string program = kortest::HelperPath("plat_agent");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
      execv(argv[0], argv);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
  }
  ~Agent() {
    if (to != nullptr) fclose(to);
    if (from != nullptr) fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }

  struct Reply {
    long long value = -2;
    uint32_t error = 0;
  };
  Reply Send(const std::string &command) {
    Reply reply;
    fprintf(to, "%s\n", command.c_str());
    fflush(to);
    char line[128];
    if (fgets(line, sizeof line, from) == nullptr) return reply;
    sscanf(line, "%lld %u", &reply.value, &reply.error);
    return reply;
  }
  plat::FileHandle Open(const std::string &path, uint16_t flags) {
    char command[4200];
    snprintf(command, sizeof command, "open %s %x", path.c_str(), flags);
    return static_cast<plat::FileHandle>(Send(command).value);
  }
  Reply Lock(plat::FileHandle h, uint32_t offset, uint32_t length, bool unlock = false) {
    return Send(std::string(unlock ? "unlock " : "lock ") + std::to_string(h) + " " +
                std::to_string(offset) + " " + std::to_string(length));
  }
  bool Close(plat::FileHandle h) { return Send("close " + std::to_string(h)).value == 1; }
  void Kill() {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

std::string MakeFile(const TempDir &dir, const std::string &name) {
  std::string path = dir.File(name);
  kortest::WriteFileBytes(path, "contents");
  return path;
}

plat::FileHandle OpenShared(const std::string &path) { return plat::OpenFile(path.c_str(), 0x40); }

// No lock of any kind, sharing announcements included, is left on the file
// by any open file description but the one asking.
bool NoLocksAnywhere(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end of every offset
  bool free = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_UNLCK;
  close(fd);
  return free;
}

TEST(PlatformLocks, TwoHandlesOfOneProcessExcludeEachOther) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  plat::FileHandle a = OpenShared(path);
  plat::FileHandle b = OpenShared(path);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(plat::LockFile(a, 10, 1));
  EXPECT_FALSE(plat::LockFile(b, 10, 1));
  EXPECT_EQ(plat::GetLastError(), plat::kErrLockViolation);
  EXPECT_FALSE(plat::LockFile(b, 5, 10));  // overlapping
  EXPECT_EQ(plat::GetLastError(), plat::kErrLockViolation);
  EXPECT_TRUE(plat::LockFile(b, 11, 1));  // the neighbour is free
  // Nor can one handle release the other's lock.
  EXPECT_FALSE(plat::UnlockFile(b, 10, 1));
  EXPECT_EQ(plat::GetLastError(), plat::kErrNotLocked);
  ASSERT_TRUE(plat::UnlockFile(a, 10, 1));
  EXPECT_TRUE(plat::LockFile(b, 10, 1));
  plat::CloseFile(a);
  plat::CloseFile(b);
}

TEST(PlatformLocks, OneHandleRelockingOrUnlockingWhatItDoesNotHold) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  plat::FileHandle h = OpenShared(path);
  ASSERT_TRUE(plat::LockFile(h, 100, 10));
  struct Case {
    bool unlock;
    uint32_t offset, length;
    bool ok;
    uint32_t error;
  } steps[] = {
      {false, 100, 10, false, plat::kErrLockViolation},  // the same range again
      {false, 105, 10, false, plat::kErrLockViolation},  // overlapping its end
      {false, 95, 6, false, plat::kErrLockViolation},    // overlapping its start
      {false, 101, 1, false, plat::kErrLockViolation},   // inside it
      {false, 110, 1, true, 0},                          // adjacent after
      {false, 99, 1, true, 0},                           // adjacent before
      {true, 100, 5, false, plat::kErrNotLocked},        // a part of a locked range
      {true, 100, 11, false, plat::kErrNotLocked},       // more than the range
      {true, 200, 1, false, plat::kErrNotLocked},        // never locked
      {true, 100, 10, true, 0},
      {true, 100, 10, false, plat::kErrNotLocked},  // already released
      {false, 100, 1, true, 0},                     // free again
      {false, 50, 0, false, plat::kErrInvalidParameter},
      {true, 50, 0, false, plat::kErrNotLocked},
  };
  for (const Case &c : steps) {
    SCOPED_TRACE(testing::Message() << (c.unlock ? "unlock " : "lock ") << c.offset << "+" << c.length);
    plat::SetLastError(0);
    bool ok = c.unlock ? plat::UnlockFile(h, c.offset, c.length) : plat::LockFile(h, c.offset, c.length);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(plat::GetLastError(), c.error);
    }
  }
  // The neighbours taken above are still held: split unlocks left them alone.
  plat::FileHandle other = OpenShared(path);
  EXPECT_FALSE(plat::LockFile(other, 110, 1));
  EXPECT_FALSE(plat::LockFile(other, 99, 1));
  EXPECT_TRUE(plat::LockFile(other, 101, 9));
  plat::CloseFile(other);
  plat::CloseFile(h);
}

TEST(PlatformLocks, TheWholeThirtyTwoBitRangeIsUsableAndApartFromSharing) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  plat::FileHandle a = OpenShared(path);
  plat::FileHandle b = OpenShared(path);
  ASSERT_TRUE(plat::LockFile(a, 0x80000001u, 1));
  ASSERT_TRUE(plat::LockFile(a, 0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_FALSE(plat::LockFile(b, 0x80000001u, 1));
  EXPECT_FALSE(plat::LockFile(b, 0x1FFFFFFF0u & 0xFFFFFFFFu, 0xFFFFFFFFu));  // reaches into a's range
  EXPECT_EQ(plat::GetLastError(), plat::kErrLockViolation);
  EXPECT_TRUE(plat::LockFile(b, 0x80000002u, 1));
  // The locks lie nowhere near the sharing announcements: a third open that
  // shares everything still succeeds, and an exclusive one is refused for
  // sharing, not for a lock.
  plat::FileHandle c = OpenShared(path);
  EXPECT_GT(c, 0);
  EXPECT_EQ(plat::OpenFile(path.c_str(), 0x12), plat::kBadFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);
  ASSERT_TRUE(plat::UnlockFile(a, 0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_TRUE(plat::LockFile(c, 0xFFFFFFFFu, 1));
  plat::CloseFile(a);
  plat::CloseFile(b);
  plat::CloseFile(c);
}

// Classic record locks would vanish when any descriptor of the file is
// closed; these belong to their handle alone.
TEST(PlatformLocks, LockDiesWithItsHandleAndSurvivesTheCloseOfAnother) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  Agent agent;
  plat::FileHandle theirs = agent.Open(path, 0x40);
  ASSERT_GT(theirs, 0);

  plat::FileHandle holder = OpenShared(path);
  plat::FileHandle bystander = OpenShared(path);
  ASSERT_TRUE(plat::LockFile(holder, 5, 1));
  ASSERT_TRUE(plat::CloseFile(bystander));
  Agent::Reply reply = agent.Lock(theirs, 5, 1);
  EXPECT_EQ(reply.value, 0);
  EXPECT_EQ(reply.error, plat::kErrLockViolation);

  ASSERT_TRUE(plat::CloseFile(holder));
  EXPECT_EQ(agent.Lock(theirs, 5, 1).value, 1);
  // And now this process is the one kept out.
  plat::FileHandle again = OpenShared(path);
  EXPECT_FALSE(plat::LockFile(again, 5, 1));
  EXPECT_EQ(plat::GetLastError(), plat::kErrLockViolation);
  EXPECT_TRUE(agent.Close(theirs));
  EXPECT_TRUE(plat::LockFile(again, 5, 1));
  plat::CloseFile(again);
}

TEST(PlatformLocks, ProcessesExcludeEachOther) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  Agent agent;
  plat::FileHandle theirs = agent.Open(path, 0x40);
  ASSERT_GT(theirs, 0);
  ASSERT_EQ(agent.Lock(theirs, 0, 1).value, 1);
  plat::FileHandle mine = OpenShared(path);
  EXPECT_FALSE(plat::LockFile(mine, 0, 1));
  EXPECT_EQ(plat::GetLastError(), plat::kErrLockViolation);
  EXPECT_TRUE(plat::LockFile(mine, 1, 1));
  EXPECT_EQ(agent.Lock(theirs, 1, 1).error, plat::kErrLockViolation);
  ASSERT_EQ(agent.Lock(theirs, 0, 1, true).value, 1);
  EXPECT_TRUE(plat::LockFile(mine, 0, 1));
  plat::CloseFile(mine);
}

// The bounded wait: the same refusals as LockFile, nothing held when the
// time runs out, and the range taken the moment another process frees it.
TEST(PlatformLocks, WaitLockFileRefusesAsLockFileDoesAndHoldsNothingAfterTheTime) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  Agent agent;
  plat::FileHandle theirs = agent.Open(path, 0x40);
  ASSERT_GT(theirs, 0);
  ASSERT_EQ(agent.Lock(theirs, 0, 1).value, 1);
  plat::FileHandle mine = OpenShared(path);
  ASSERT_GT(mine, 0);
  ASSERT_TRUE(plat::LockFile(mine, 5, 1));
  struct Case {
    const char *what;
    plat::FileHandle file;
    uint32_t offset, length, milliseconds;
    uint32_t error;
  } cases[] = {
      {"held by the other process all the time", mine, 0, 1, 30, plat::kErrLockViolation},
      {"no time at all", mine, 0, 1, 0, plat::kErrLockViolation},
      {"held by this handle already", mine, 5, 1, 30, plat::kErrLockViolation},
      {"overlapping what this handle holds", mine, 4, 3, 30, plat::kErrLockViolation},
      {"zero bytes", mine, 7, 0, 30, plat::kErrInvalidParameter},
      {"no such handle", 9999, 0, 1, 30, plat::kErrInvalidHandle},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::WaitLockFile(c.file, c.offset, c.length, c.milliseconds));
    EXPECT_EQ(c.error, plat::GetLastError());
  }
  // Nothing was taken by the waits that ran out: byte 0 is not this
  // handle's, and byte 5 is still held once.
  EXPECT_FALSE(plat::UnlockFile(mine, 0, 1));
  EXPECT_EQ(plat::kErrNotLocked, plat::GetLastError());
  EXPECT_TRUE(plat::UnlockFile(mine, 5, 1));
  EXPECT_FALSE(plat::UnlockFile(mine, 5, 1));
  // A free range is taken at once, as LockFile takes it.
  ASSERT_TRUE(plat::WaitLockFile(mine, 8, 2, 30));
  EXPECT_EQ(agent.Lock(theirs, 9, 1).error, plat::kErrLockViolation);
  EXPECT_TRUE(plat::UnlockFile(mine, 8, 2));
  plat::CloseFile(mine);
}

TEST(PlatformLocks, WaitLockFileTakesTheRangeWhenTheOtherProcessFreesIt) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  Agent agent;
  plat::FileHandle theirs = agent.Open(path, 0x40);
  ASSERT_GT(theirs, 0);
  plat::FileHandle mine = OpenShared(path);
  ASSERT_GT(mine, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(agent.Lock(theirs, 0, 1).value, 1);
    std::atomic<int> result{-1};
    std::atomic<uint32_t> error{0};
    // The wait's bound is far longer than the test: a true answer can only
    // come from the release, since a wait that runs out answers false.
    std::thread waiter([&] {
      result = plat::WaitLockFile(mine, 0, 1, 60000) ? 1 : 0;
      error = plat::GetLastError();
    });
    usleep(20000 * static_cast<useconds_t>(round));  // the release meets the wait at different points
    ASSERT_EQ(agent.Lock(theirs, 0, 1, true).value, 1);
    waiter.join();
    ASSERT_EQ(1, result.load()) << error.load();
    // Now this handle holds the byte, as after a LockFile.
    EXPECT_EQ(agent.Lock(theirs, 0, 1).error, plat::kErrLockViolation);
    EXPECT_FALSE(plat::LockFile(mine, 0, 1));
    EXPECT_TRUE(plat::UnlockFile(mine, 0, 1));
  }
  plat::CloseFile(mine);
}

// A thread keeps its wait's timer from one wait to the next. A child forked
// by a thread that waited before has no timer of its own: its waits must
// still run out on time with the usual refusal, and still take a byte the
// moment it is freed.
TEST(PlatformLocks, WaitLockFileInAForkedChildOfAThreadThatWaited) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  Agent agent;
  plat::FileHandle theirs = agent.Open(path, 0x40);
  ASSERT_GT(theirs, 0);
  ASSERT_EQ(agent.Lock(theirs, 0, 1).value, 1);
  plat::FileHandle mine = OpenShared(path);
  ASSERT_GT(mine, 0);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(plat::WaitLockFile(mine, 0, 1, 5));
  plat::CloseFile(mine);
  pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a wait that never ends fails the test instead of hanging it
    plat::FileHandle own = OpenShared(path);
    if (own <= 0) _exit(2);
    plat::SetLastError(0);
    if (plat::WaitLockFile(own, 0, 1, 30) || plat::GetLastError() != plat::kErrLockViolation) _exit(3);
    // The parent frees the byte while this wait runs.
    if (!plat::WaitLockFile(own, 0, 1, 15000)) _exit(5);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  usleep(300000);
  ASSERT_EQ(agent.Lock(theirs, 0, 1, true).value, 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatformLocks, AKilledProcessLeavesNoLockAndNoSharingBehind) {
  TempDir dir;
  std::string data = MakeFile(dir, "x.krd");
  std::string lock = MakeFile(dir, "x.krl");
  Agent agent;
  plat::FileHandle theirData = agent.Open(data, 0x12);
  plat::FileHandle theirLock = agent.Open(lock, 0x10);
  ASSERT_GT(theirData, 0);
  ASSERT_GT(theirLock, 0);
  for (uint32_t offset : {0u, 1u, 1000u, 0x80000001u}) ASSERT_EQ(agent.Lock(theirLock, offset, 1).value, 1);
  ASSERT_EQ(agent.Lock(theirData, 0, 4096).value, 1);

  EXPECT_EQ(plat::OpenFile(data.c_str(), 0x40), plat::kBadFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);
  EXPECT_FALSE(NoLocksAnywhere(lock));

  agent.Kill();

  EXPECT_TRUE(NoLocksAnywhere(data));
  EXPECT_TRUE(NoLocksAnywhere(lock));
  plat::FileHandle mine = plat::OpenFile(data.c_str(), 0x12);
  plat::FileHandle mineLock = plat::OpenFile(lock.c_str(), 0x10);
  ASSERT_GT(mine, 0);
  ASSERT_GT(mineLock, 0);
  for (uint32_t offset : {0u, 1u, 1000u, 0x80000001u}) EXPECT_TRUE(plat::LockFile(mineLock, offset, 1));
  plat::CloseFile(mine);
  plat::CloseFile(mineLock);
}

// A forked child shares its parent's open file descriptions; the parent's
// locks must still end when the parent closes its handle.
TEST(PlatformLocks, AForkedChildNeitherUsesNorKeepsItsParentsHandles) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  plat::FileHandle h = OpenShared(path);
  ASSERT_TRUE(plat::LockFile(h, 3, 1));
  int report[2], release[2];
  // Close-on-exec, so that the agent started below does not hold them open.
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    close(report[0]);
    char seen = plat::CloseFile(h) ? 'c' : (plat::GetLastError() == plat::kErrInvalidHandle ? 'n' : '?');
    ssize_t ignored = write(report[1], &seen, 1);
    char wait;
    ignored = read(release[0], &wait, 1);
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  close(release[0]);
  char seen = 0;
  ASSERT_EQ(read(report[0], &seen, 1), 1);
  EXPECT_EQ(seen, 'n') << "the child saw the parent's handle as its own";

  ASSERT_TRUE(plat::CloseFile(h));
  Agent agent;  // the child is still alive while the agent tries
  plat::FileHandle theirs = agent.Open(path, 0x40);
  EXPECT_EQ(agent.Lock(theirs, 3, 1).value, 1);
  EXPECT_EQ(agent.Open(path, 0x12), plat::kBadFile);  // the agent's own open is there

  close(release[1]);
  close(report[0]);
  waitpid(child, nullptr, 0);
}

// A program started without fork handlers (posix_spawn) must not inherit
// the descriptors either.
TEST(PlatformLocks, StartedProgramsDoNotInheritDescriptors) {
  TempDir dir;
  std::string path = MakeFile(dir, "lock");
  plat::FileHandle h = plat::OpenFile(path.c_str(), 0x12);
  ASSERT_GT(h, 0);
  ASSERT_TRUE(plat::LockFile(h, 4, 1));
  pid_t sleeper = -1;
  char *argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(plat::CloseFile(h));
  EXPECT_TRUE(NoLocksAnywhere(path));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

// ---- Sharing ------------------------------------------------------------

// Whether a second open may join a first, by the share-mode rules: the
// second's access must not be denied by the first, and the second must not
// deny an access that the first has.
struct Flags {
  uint16_t value;
  const char *name;
};
constexpr Flags kDataFlags[] = {{0x20, "0x20 read, deny write"},
                                {0x12, "0x12 read-write, exclusive"},
                                {0x40, "0x40 read, deny none"},
                                {0x42, "0x42 read-write, deny none"}};
// Rows: the first open; columns: the second, in the order of kDataFlags.
constexpr bool kDataJoins[4][4] = {
    {true, false, true, false},
    {false, false, false, false},
    {true, false, true, true},
    {false, false, true, true},
};
constexpr Flags kLockFlags[] = {
    {0x20, "0x20 read, deny write"}, {0x10, "0x10 read, exclusive"}, {0x40, "0x40 read, deny none"}};
constexpr bool kLockJoins[3][3] = {
    {true, false, true},
    {false, false, false},
    {true, false, true},
};

template <size_t N>
void CheckPairs(const Flags (&flags)[N], const bool (&joins)[N][N], bool firstInAnotherProcess) {
  TempDir dir;
  std::string path = MakeFile(dir, "shared");
  Agent agent;
  for (size_t first = 0; first < N; ++first) {
    for (size_t second = 0; second < N; ++second) {
      SCOPED_TRACE(testing::Message() << "first " << flags[first].name << ", then " << flags[second].name
                                      << (firstInAnotherProcess ? " (two processes)" : " (one process)"));
      plat::FileHandle held = firstInAnotherProcess ? agent.Open(path, flags[first].value)
                                                    : plat::OpenFile(path.c_str(), flags[first].value);
      ASSERT_GT(held, 0);
      plat::SetLastError(0);
      plat::FileHandle joined = plat::OpenFile(path.c_str(), flags[second].value);
      if (joins[first][second]) {
        EXPECT_GT(joined, 0);
        plat::CloseFile(joined);
      } else {
        EXPECT_EQ(joined, plat::kBadFile);
        EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);
      }
      if (firstInAnotherProcess) {
        ASSERT_TRUE(agent.Close(held));
      } else {
        ASSERT_TRUE(plat::CloseFile(held));
      }
    }
  }
}

TEST(PlatformSharing, DataAndMapFileFlagsBetweenProcesses) { CheckPairs(kDataFlags, kDataJoins, true); }
TEST(PlatformSharing, DataAndMapFileFlagsInOneProcess) { CheckPairs(kDataFlags, kDataJoins, false); }
TEST(PlatformSharing, LockFileFlagsBetweenProcesses) { CheckPairs(kLockFlags, kLockJoins, true); }
TEST(PlatformSharing, LockFileFlagsInOneProcess) { CheckPairs(kLockFlags, kLockJoins, false); }

// The four dataset open modes, each opening its lock file and then its data
// file: readers in modes 0 and 2 coexist, mode 3 cannot join a mode-0
// reader nor mode 0 a mode-3 writer, two mode-3 writers coexist, and mode 1
// coexists with nothing.
TEST(PlatformSharing, DatasetOpenModesCoexistAsDocumented) {
  const uint16_t dataFlags[4] = {0x20, 0x12, 0x40, 0x42};
  const uint16_t lockFlags[4] = {0x20, 0x10, 0x40, 0x40};
  const bool coexist[4][4] = {
      {true, false, true, false},
      {false, false, false, false},
      {true, false, true, true},
      {false, false, true, true},
  };
  TempDir dir;
  std::string data = MakeFile(dir, "d.krd");
  std::string lock = MakeFile(dir, "d.krl");
  Agent agent;
  for (int first = 0; first < 4; ++first) {
    for (int second = 0; second < 4; ++second) {
      SCOPED_TRACE(testing::Message() << "mode " << first << " then mode " << second);
      plat::FileHandle theirLock = agent.Open(lock, lockFlags[first]);
      plat::FileHandle theirData = agent.Open(data, dataFlags[first]);
      ASSERT_GT(theirLock, 0);
      ASSERT_GT(theirData, 0);
      plat::FileHandle myLock = plat::OpenFile(lock.c_str(), lockFlags[second]);
      plat::FileHandle myData = myLock > 0 ? plat::OpenFile(data.c_str(), dataFlags[second]) : plat::kBadFile;
      EXPECT_EQ(myLock > 0 && myData > 0, coexist[first][second]);
      if (myData > 0) plat::CloseFile(myData);
      if (myLock > 0) plat::CloseFile(myLock);
      ASSERT_TRUE(agent.Close(theirData));
      ASSERT_TRUE(agent.Close(theirLock));
    }
  }
}

TEST(PlatformSharing, UnknownSharingValuesMeanExclusive) {
  TempDir dir;
  std::string path = MakeFile(dir, "s");
  for (uint16_t flags : {0x00, 0x50, 0xF0, 0x80}) {
    SCOPED_TRACE(flags);
    plat::FileHandle h = plat::OpenFile(path.c_str(), flags);
    ASSERT_GT(h, 0);
    EXPECT_EQ(plat::OpenFile(path.c_str(), 0x40), plat::kBadFile);
    EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);
    plat::CloseFile(h);
  }
}

// Creating over a file truncates it: not while another open refuses
// writers, and then the contents stay.
TEST(PlatformSharing, CreateTakesPartInSharing) {
  TempDir dir;
  std::string path = MakeFile(dir, "c");
  Agent agent;
  plat::FileHandle reader = agent.Open(path, 0x20);
  ASSERT_GT(reader, 0);
  EXPECT_EQ(plat::CreateFile(path.c_str()), plat::kBadFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);
  EXPECT_EQ(kortest::ReadFileBytes(path), "contents");
  ASSERT_TRUE(agent.Close(reader));

  plat::FileHandle sharer = agent.Open(path, 0x40);
  plat::FileHandle created = plat::CreateFile(path.c_str());
  EXPECT_GT(created, 0);
  EXPECT_EQ(kortest::FileSize(path), 0);
  // A created file denies nothing, so a reader that refuses writers cannot
  // join it, and an exclusive open is refused while it is open.
  EXPECT_EQ(agent.Open(path, 0x20), plat::kBadFile);
  EXPECT_EQ(agent.Open(path, 0x12), plat::kBadFile);
  plat::CloseFile(created);
  agent.Close(sharer);
  EXPECT_GT(agent.Open(path, 0x12), 0);
}

// Two processes racing to open one file exclusively: never both succeed,
// and, as the descriptors can take exclusive locks, one always wins.
TEST(PlatformSharing, RacingExclusiveOpensNeverBothSucceed) {
  TempDir dir;
  std::string path = MakeFile(dir, "race");
  constexpr int kRounds = 300;
  struct Shared {
    std::atomic<int> start;
    std::atomic<int> release;
    std::atomic<int> opened[2];
    std::atomic<int> done[2];
    std::atomic<int> closed[2];
  };
  void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto *shared = new (memory) Shared{};
  shared->start = -1;
  shared->release = -1;
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = fork();
    if (children[who] == 0) {
      for (int round = 0; round < kRounds; ++round) {
        while (shared->start.load() < round) sched_yield();
        plat::FileHandle h = plat::OpenFile(path.c_str(), 0x12);
        shared->opened[who].store(h > 0 ? 1 : 0);
        shared->done[who].store(round + 1);
        while (shared->release.load() < round) sched_yield();
        if (h > 0) plat::CloseFile(h);
        shared->closed[who].store(round + 1);
      }
      _exit(0);
    }
  }
  int both = 0, neither = 0;
  for (int round = 0; round < kRounds; ++round) {
    shared->start.store(round);
    while (shared->done[0].load() <= round || shared->done[1].load() <= round) sched_yield();
    int opened = shared->opened[0].load() + shared->opened[1].load();
    if (opened == 2) ++both;
    if (opened == 0) ++neither;
    shared->release.store(round);
    while (shared->closed[0].load() <= round || shared->closed[1].load() <= round) sched_yield();
  }
  for (pid_t child : children) waitpid(child, nullptr, 0);
  EXPECT_EQ(both, 0);
  EXPECT_EQ(neither, 0);
  munmap(memory, sizeof(Shared));
}

}  // namespace

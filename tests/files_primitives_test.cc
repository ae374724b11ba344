// The file primitives: create, open, read, write, truncate, delete and the
// probes, with other processes holding the files where that matters.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_fixture.h"
#include "files/files.h"

namespace {

using kor::FileHandle;
using kortest::Child;
using kortest::TempDir;

// Each constant joins an access right and a sharing mode in one word. Opens that deny nothing can
// exist side by side, while EXCLUSIVE_RW conflicts with any other open of the file.
constexpr uint16_t SHARED_RW = kor::FILE_ACCESS_READWRITE | kor::FILE_SHARE_DENY_NONE;
constexpr uint16_t SHARED_READ = kor::FILE_ACCESS_READ | kor::FILE_SHARE_DENY_NONE;
constexpr uint16_t EXCLUSIVE_RW = kor::FILE_ACCESS_READWRITE | kor::FILE_SHARE_EXCLUSIVE;

// The string is cut to the count actually read, so a short read shows as shorter text and a read
// at the end as "". A failure gives a marker that none of the tests writes to a file.
std::string Read(FileHandle file, uint32_t count) {
  std::string bytes(count, '\0');
  int32_t n = kor::ReadData(file, bytes.data(), count);
  if (n < 0) return "<failed>";
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

TEST(FilePrimitives, CreateTruncatesAndOpensForReadAndWrite) {
  TempDir dir;
  std::string path = dir.File("data.krd");
  // The old contents are there so that a size of 0 after the create proves the truncation.
  kortest::WriteFileBytes(path, "old contents");
  FileHandle file = kor::CreateDataFile(path.c_str(), 0);
  ASSERT_NE(file, -1);
  EXPECT_EQ(kortest::FileSize(path), 0);
  EXPECT_EQ(kor::WriteData(file, "hello world", 11), 11);
  // The last argument picks the origin: 0 is the start, 1 the current position and 2 the end. The
  // result is the new position, so with 11 bytes in the file, -5 from the end gives 6 and 2 more
  // from there gives 8.
  EXPECT_EQ(kor::SeekData(file, 0, 0), 0);
  EXPECT_EQ(Read(file, 5), "hello");
  EXPECT_EQ(Read(file, 100), " world") << "a read at the end gives fewer bytes";
  EXPECT_EQ(Read(file, 100), "");
  EXPECT_EQ(kor::SeekData(file, -5, 2), 6);
  EXPECT_EQ(kor::SeekData(file, 2, 1), 8);
  // Others may open it in any way while it is open.
  FileHandle other = kor::OpenDataFile(path.c_str(), SHARED_RW);
  EXPECT_NE(other, -1);
  EXPECT_EQ(kor::CloseDataFile(other), 0);
  EXPECT_EQ(kor::CloseDataFile(file), 0);
  EXPECT_EQ(kortest::ReadFileBytes(path), "hello world");
}

TEST(FilePrimitives, WriteOfNoBytesEndsTheFileAtThePosition) {
  TempDir dir;
  std::string path = dir.File("f");
  kortest::WriteFileBytes(path, "0123456789");
  FileHandle file = kor::OpenDataFile(path.c_str(), SHARED_RW);
  ASSERT_NE(file, -1);
  // The position decides where the file will end, so it has to be set before the empty write,
  // which cuts the file from 10 bytes to 4.
  ASSERT_EQ(kor::SeekData(file, 4, 0), 4);
  EXPECT_EQ(kor::WriteData(file, nullptr, 0), 0);
  EXPECT_EQ(kortest::FileSize(path), 4);
  kor::CloseDataFile(file);
  EXPECT_EQ(kortest::ReadFileBytes(path), "0123");
}

TEST(FilePrimitives, ReadAtAndWriteAtTransferExactlyTheCount) {
  TempDir dir;
  std::string path = dir.File("f");
  FileHandle file = kor::CreateDataFile(path.c_str(), 0);
  ASSERT_NE(file, -1);
  // Writing past the end of an empty file extends it: offset 100 plus 3 bytes makes a size of 103.
  EXPECT_TRUE(kor::WriteAt(file, 100, "abc", 3));
  EXPECT_EQ(kortest::FileSize(path), 103);
  char buffer[8] = {};
  EXPECT_TRUE(kor::ReadAt(file, 101, buffer, 2));
  EXPECT_EQ(std::string(buffer, 2), "bc");
  // Unlike ReadData, which returns a smaller count, ReadAt treats a partial read as a failure.
  // From offset 101 only 103 - 101 = 2 bytes remain.
  EXPECT_FALSE(kor::ReadAt(file, 101, buffer, 3)) << "only two bytes are there";
  EXPECT_FALSE(kor::ReadAt(file, 500, buffer, 1));
  // Writing nothing leaves the file as it is (it does not end it there).
  EXPECT_TRUE(kor::WriteAt(file, 10, "", 0));
  EXPECT_EQ(kortest::FileSize(path), 103);
  kor::CloseDataFile(file);
}

TEST(FilePrimitives, AccessOfTheHandleIsEnforced) {
  TempDir dir;
  std::string path = dir.File("f");
  kortest::WriteFileBytes(path, "abc");
  FileHandle file = kor::OpenDataFile(path.c_str(), SHARED_READ);
  ASSERT_NE(file, -1);
  EXPECT_FALSE(kor::WriteAt(file, 0, "x", 1));
  // The last error is read straight after the failed call, before another call can replace it.
  EXPECT_EQ(kor::plat::GetLastError(), kor::plat::kErrAccessDenied);
  kor::CloseDataFile(file);
  EXPECT_EQ(kortest::ReadFileBytes(path), "abc");
  EXPECT_EQ(kor::CloseDataFile(file), -1) << "the handle is closed";
}

TEST(FilePrimitives, OpenOfAMissingFileFails) {
  TempDir dir;
  EXPECT_EQ(kor::OpenDataFile(dir.File("none").c_str(), SHARED_READ), -1);
  EXPECT_EQ(kor::plat::GetLastError(), kor::plat::kErrFileNotFound);
  // Here the folder is missing as well, which gives a different error from a missing file in a
  // folder that exists.
  EXPECT_EQ(kor::OpenDataFile(dir.File("no/none").c_str(), SHARED_READ), -1);
  EXPECT_EQ(kor::plat::GetLastError(), kor::plat::kErrPathNotFound);
}

// A handle of value 1 is traded for a second open of the file when that
// works. A fresh child process has no handles, so its first open gets 1.
TEST(FilePrimitives, HandleOneIsReplacedWhenASecondOpenWorks) {
  TempDir dir;
  std::string path = dir.File("f");
  kortest::WriteFileBytes(path, "abc");
  Child child;
  // The opens have to happen in the child, because this process may already have handles open. The
  // child sends the three values back as text and the checks run here.
  kortest::StartChild(&child, [&](int, int out) {
    FileHandle shared = kor::OpenDataFile(path.c_str(), SHARED_RW);
    FileHandle created = kor::CreateDataFile(dir.File("g").c_str(), 0);
    // The shared open has to be closed before the exclusive open of the same file, which would
    // otherwise conflict with it.
    kor::CloseDataFile(shared);
    kor::CloseDataFile(created);
    // An exclusive open cannot be opened twice: it keeps handle 1.
    FileHandle exclusive = kor::OpenDataFile(path.c_str(), EXCLUSIVE_RW);
    char line[64];
    std::snprintf(line, sizeof line, "%d %d %d", shared, created, exclusive);
    kortest::WriteLine(out, line);
  });
  std::string line = child.Receive();
  EXPECT_EQ(child.Finish(), 0);
  int shared = 0, created = 0, exclusive = 0;
  // The values below mean nothing unless all three were read, so a bad line ends the test and is
  // shown.
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &shared, &created, &exclusive), 3) << line;
  EXPECT_GT(shared, 1);
  EXPECT_GT(created, 1);
  EXPECT_EQ(exclusive, 1);
}

TEST(FilePrimitives, FileIsAbsentTellsMissingFromPresentButBusy) {
  TempDir dir;
  std::string present = dir.File("present");
  kortest::WriteFileBytes(present, "x");
  mkdir(dir.File("folder").c_str(), 0755);
  EXPECT_EQ(kor::FileIsAbsent(present.c_str()), 0u);
  // The result also tells what is missing: 2 for the file itself, 3 for a folder on the way to it.
  EXPECT_EQ(kor::FileIsAbsent(dir.File("missing").c_str()), 2u);
  EXPECT_EQ(kor::FileIsAbsent(dir.File("no/missing").c_str()), 3u);
  EXPECT_EQ(kor::FileIsAbsent(dir.File("folder").c_str()), 0u) << "refused, but there";

  Child holder;
  kortest::StartHolder(&holder, present, EXCLUSIVE_RW);
  // Waiting for "ready" makes sure the child has the file open before the checks that depend on
  // it.
  ASSERT_EQ(holder.Receive(), "ready");
  // This open has to fail first, as proof that the file is really busy when FileIsAbsent reports
  // it as present.
  EXPECT_EQ(kor::OpenDataFile(present.c_str(), SHARED_READ), -1);
  EXPECT_EQ(kor::plat::GetLastError(), kor::plat::kErrSharingViolation);
  EXPECT_EQ(kor::FileIsAbsent(present.c_str()), 0u);
  EXPECT_EQ(holder.Finish(), 0);
}

TEST(FilePrimitives, DeleteNeedsAFileNobodyHasOpen) {
  TempDir dir;
  std::string path = dir.File("f");
  kortest::WriteFileBytes(path, "x");
  {
    Child holder;
    // The holder only reads and denies nothing to others, yet its open handle alone is enough to
    // stop the delete.
    kortest::StartHolder(&holder, path, SHARED_READ);
    ASSERT_EQ(holder.Receive(), "ready");
    EXPECT_EQ(kor::DeleteDataFile(path.c_str()), -1);
    EXPECT_TRUE(kortest::FileExists(path));
    EXPECT_EQ(holder.Finish(), 0);
  }
  FileHandle own = kor::OpenDataFile(path.c_str(), SHARED_READ);
  EXPECT_EQ(kor::DeleteDataFile(path.c_str()), -1) << "this process's own open counts too";
  kor::CloseDataFile(own);
  // Any result that is not negative counts as success, so the test does not ask for an exact
  // value.
  EXPECT_GE(kor::DeleteDataFile(path.c_str()), 0);
  EXPECT_FALSE(kortest::FileExists(path));
  EXPECT_EQ(kor::DeleteDataFile(path.c_str()), -1);
}

// ---- The retry rule ---------------------------------------------------------

std::vector<int> gAttempts;
// The observer receives nothing but the attempt number, so a test hands it the child through this
// variable. Null means there is nobody to release.
const Child *gReleaser = nullptr;

void RecordAttempt(int attempt) { gAttempts.push_back(attempt); }

// Before the second attempt, the other process gives the file up.
void ReleaseBeforeSecondAttempt(int attempt) {
  gAttempts.push_back(attempt);
  if (attempt == 2 && gReleaser != nullptr) {
    // Waiting for the answer matters as much as the request: the child replies after it has closed
    // the file, so the second attempt cannot run too early.
    gReleaser->Send("release");
    EXPECT_EQ(gReleaser->Receive(), "released");
  }
}

// Each test gets a new file with known contents and an empty attempt list. The observer and the
// child pointer are globals, so TearDown clears them; a later test would otherwise call into a
// child that no longer exists.
class RetryRule : public ::testing::Test {
 protected:
  void SetUp() override {
    gAttempts.clear();
    path_ = dir_.File("f");
    kortest::WriteFileBytes(path_, "contents");
  }
  void TearDown() override {
    kor::gRetryObserver = nullptr;
    gReleaser = nullptr;
  }
  // A child holding the file exclusively until told, then answering.
  void HoldExclusively(Child *child) {
    std::string path = path_;
    kortest::StartChild(child, [path](int in, int out) {
      // The child opens and closes the file through kor::plat directly, beneath the primitives
      // that the tests examine.
      FileHandle file = kor::plat::OpenFile(path.c_str(), EXCLUSIVE_RW);
      kortest::WriteLine(out, file == -1 ? "failed" : "ready");
      kortest::ReadLine(in);
      // The close comes before the answer, so "released" means that the file is free. The read
      // after it keeps the child running until the test is done with it.
      kor::plat::CloseFile(file);
      kortest::WriteLine(out, "released");
      kortest::ReadLine(in);
    });
    ASSERT_EQ(child->Receive(), "ready");
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(RetryRule, ASharingConflictThatEndsIsRiddenOver) {
  Child holder;
  HoldExclusively(&holder);
  gReleaser = &holder;
  kor::gRetryObserver = ReleaseBeforeSecondAttempt;
  FileHandle file = kor::OpenDataFile(path_.c_str(), SHARED_READ);
  EXPECT_NE(file, -1);
  // The first attempt is not reported to the observer. A list of just 2 therefore means that one
  // attempt failed, the second worked and no third was made.
  EXPECT_EQ(gAttempts, std::vector<int>({2}));
  kor::CloseDataFile(file);
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(RetryRule, ADeleteRidesOverAConflictThatEnds) {
  Child holder;
  HoldExclusively(&holder);
  gReleaser = &holder;
  kor::gRetryObserver = ReleaseBeforeSecondAttempt;
  // Deleting follows the same retry rule as opening: refused once, then successful after the
  // release.
  EXPECT_GE(kor::DeleteDataFile(path_.c_str()), 0);
  EXPECT_FALSE(kortest::FileExists(path_));
  EXPECT_EQ(gAttempts, std::vector<int>({2}));
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(RetryRule, ALastingConflictFailsAfterFiveAttempts) {
  Child holder;
  HoldExclusively(&holder);
  kor::gRetryObserver = RecordAttempt;
  EXPECT_EQ(kor::OpenDataFile(path_.c_str(), SHARED_READ), -1);
  EXPECT_EQ(kor::plat::GetLastError(), kor::plat::kErrSharingViolation);
  // Four reports, 2 to 5, stand for five attempts in all. The holder never lets go, and the last
  // error is still the sharing conflict when the open gives up.
  EXPECT_EQ(gAttempts, std::vector<int>({2, 3, 4, 5}));

  // The list is emptied so that the attempts of the create are counted on their own.
  gAttempts.clear();
  EXPECT_EQ(kor::CreateDataFile(path_.c_str(), 0), -1);
  EXPECT_EQ(gAttempts, std::vector<int>({2, 3, 4, 5}));
  EXPECT_EQ(kortest::ReadFileBytes(path_), "contents") << "a refused create truncates nothing";
}

TEST_F(RetryRule, AnErrorBelowTheSharingClassFailsAtOnce) {
  kor::gRetryObserver = RecordAttempt;
  mkdir(dir_.File("folder").c_str(), 0755);
  struct Case {
    std::string path;
    uint32_t error;
  };
  const Case cases[] = {
      {dir_.File("missing"), kor::plat::kErrFileNotFound},
      {dir_.File("no/missing"), kor::plat::kErrPathNotFound},
      {dir_.File("folder"), kor::plat::kErrAccessDenied},
  };
  for (const Case &c : cases) {
    gAttempts.clear();
    EXPECT_EQ(kor::OpenDataFile(c.path.c_str(), SHARED_READ), -1) << c.path;
    // The error belongs to the open, so it is checked before the delete below can set another.
    EXPECT_EQ(kor::plat::GetLastError(), c.error) << c.path;
    EXPECT_TRUE(gAttempts.empty()) << c.path;
    EXPECT_EQ(kor::DeleteDataFile(c.path.c_str()), -1) << c.path;
    EXPECT_TRUE(gAttempts.empty()) << c.path;
  }
  gAttempts.clear();
  FileHandle readOnly = kor::OpenDataFile(path_.c_str(), SHARED_READ);
  ASSERT_NE(readOnly, -1);
  // A write refused because of the handle's access is not retried either.
  EXPECT_EQ(kor::WriteData(readOnly, "x", 1), -1);
  EXPECT_TRUE(gAttempts.empty());
  kor::CloseDataFile(readOnly);
}

// ---- Probes ----------------------------------------------------------------

TEST(LockProbe, OpenableFileWithWorkingLocksGivesOne) {
  TempDir dir;
  std::string path = dir.File("f.krl");
  kortest::WriteFileBytes(path, "");
  EXPECT_EQ(kor::ProbeLockFile(path.c_str()), 1);
  EXPECT_EQ(kor::ProbeLockFile(dir.File("missing.krl").c_str()), 0x8000);
  // The probe leaves no lock behind.
  EXPECT_EQ(kortest::HeldBytes(path, {0, 0x80000001u, 0x80000002u}), "free free free");
}

TEST(LockProbe, BytesHeldByAnotherProcess) {
  TempDir dir;
  std::string path = dir.File("f.krl");
  kortest::WriteFileBytes(path, "");
  struct Case {
    std::vector<uint32_t> held;
    uint16_t probe;
  };
  // Byte 0 decides the low part of the result: 1 when it is free, 2 when another process holds it.
  // The bit 0x8000 is added only when both probe bytes are held, so all three held give 0x8002.
  const Case cases[] = {
      {{0}, 2},                          // the map lock is taken
      {{0x80000001u}, 1},                // the other probe byte answers
      {{0x80000002u}, 1},
      {{0x80000001u, 0x80000002u}, 0x8001},
      {{0, 0x80000001u, 0x80000002u}, 0x8002},
  };
  for (const Case &c : cases) {
    Child holder;
    // The holder opens the file shared, so the probe can still open it and the results depend on
    // the byte locks alone.
    kortest::StartHolder(&holder, path, SHARED_READ, c.held);
    ASSERT_EQ(holder.Receive(), "ready");
    EXPECT_EQ(kor::ProbeLockFile(path.c_str()), c.probe) << c.held.size();
    EXPECT_EQ(holder.Finish(), 0);
  }
}

TEST(FileQueries, SpaceAndErrorMapping) {
  TempDir dir;
  uint32_t cluster = kor::ClusterSize(dir.path().c_str());
  EXPECT_GT(cluster, 0u);
  // Subtracting one flips the lowest set bit and those below it, so the AND is zero only when a
  // single bit was set: 4096 & 4095 is 0, but 6 & 5 is 4. Zero would pass too, which is why it is
  // ruled out first.
  EXPECT_EQ(cluster & (cluster - 1), 0u) << "a power of two";
  // The expected figure is 2^31 - 1, the largest signed 32-bit number.
  EXPECT_EQ(kor::AvailableSpace(dir.path().c_str()), 2147483647u);

  struct Case {
    uint32_t lastError;
    int16_t code;
    int16_t mapped;
  };
  // A last error of 4 changes the result only when the code is already a DOS or disk error. KOR_OK
  // stays as it is, so an old last error cannot turn a success into a failure.
  const Case cases[] = {
      {4, KOR_DOS_ERROR, KOR_OUT_OF_FILE_HANDLES},
      {4, KOR_DISK_ERROR, KOR_OUT_OF_FILE_HANDLES},
      {4, KOR_OK, KOR_OK},
      {2, KOR_DOS_ERROR, KOR_DOS_ERROR},
      {0, KOR_ACCESS_DENIED, KOR_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    // The mapping depends on the last error as well as the code, so it is set immediately before
    // each call.
    kor::plat::SetLastError(c.lastError);
    EXPECT_EQ(kor::Code(kor::MapFileHandleError(kor::StatusOf(c.code))), c.mapped) << c.lastError << " " << c.code;
  }
}

}  // namespace

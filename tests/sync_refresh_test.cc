// Header synchronisation: the refresh from the map file, the write-back,
// making a block's files and tables ready, and a cursor that another
// process's splits move under it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/status_print.h"
#include "index/cache.h"
#include "index/group.h"
#include "index/insert.h"
#include "index/search.h"
#include "files/map_lock.h"
#include "platform/fault.h"
#include "files/files.h"
#include "index/sync.h"
#include "support/dataset_fixture.h"

namespace {

using kortest::DatasetShape;
using kortest::FixtureDataset;

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

std::string KeyOf(const uint8_t *e) {
  return std::string(reinterpret_cast<const char *>(kor::EntryKey(e)), kor::EntryKeyLength(e));
}

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

void Fill(kor::DatasetControlBlock *b, int count) {
  std::string data(100, 'd');
  for (int i = 0; i < count; ++i) ASSERT_EQ(kor::Code(kor::StoreRecord(b, U(Key(i)), U(data), 100, kor::StoreRule::kAny)), 0);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
}

DatasetShape Shared(uint16_t cache = 0) {
  DatasetShape shape;
  shape.shared = true;
  shape.cacheKilobytes = cache;
  return shape;
}

// Rewrites the map file's header (and table) as another writer would.
void RewriteMap(const FixtureDataset &ds, const kor::MapHeader &h, const std::vector<uint32_t> &table) {
  kortest::WriteMapFile(ds.paths().map, h, table);
}

TEST(RefreshHeader, UnchangedCountersReadNothingMore) {
  FixtureDataset ds(Shared());
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 20));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  // Marks in the copy that any re-read would overwrite.
  b->header.notes[0] = 0x55;
  uint32_t *table = b->groupTable.get();
  EXPECT_EQ(kor::RefreshHeader(b), kor::Status::kOk);
  EXPECT_EQ(b->header.notes[0], 0x55);
  EXPECT_EQ(b->groupTable.get(), table);
  EXPECT_EQ(b->cursor.group(), 1);
}

TEST(RefreshHeader, ChangeCountRereadsTheHeaderAndKeepsTheTable) {
  FixtureDataset ds(Shared(1));
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 40));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  ASSERT_NE(b->cacheArray.get(), nullptr);
  kor::MapHeader other = b->header;
  other.changeCount++;
  other.recordCount = 1234;
  const uint32_t entries = other.groupCount + other.spareGroups;
  std::vector<uint32_t> table(b->groupTable.get(), b->groupTable.get() + entries);
  std::vector<uint32_t> sentinel = table;
  sentinel[0] = 0x00FFFFFF;  // the table on disk is not read again
  RewriteMap(ds, other, sentinel);
  uint32_t *kept = b->groupTable.get();
  EXPECT_EQ(kor::RefreshHeader(b), kor::Status::kOk);
  EXPECT_EQ(b->header.recordCount, 1234u);
  EXPECT_EQ(b->header.changeCount, other.changeCount);
  EXPECT_EQ(b->groupTable.get(), kept);
  EXPECT_EQ(b->groupTable[0], table[0]);
  EXPECT_EQ(b->cursor.group(), 0);  // the buffered group may be stale
  EXPECT_NE(b->cacheArray.get(), nullptr);
}

TEST(RefreshHeader, StructureCountRereadsTheTableAndEmptiesTheCache) {
  FixtureDataset ds(Shared(1));
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 40));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  ASSERT_NE(b->cacheArray.get(), nullptr);
  kor::MapHeader other = b->header;
  other.structureCount++;
  other.spareGroups = 3;
  const uint32_t entries = other.groupCount + other.spareGroups;
  std::vector<uint32_t> table(entries, 0);
  for (uint32_t i = 0; i < other.groupCount; ++i) table[i] = other.groupCount - i;
  RewriteMap(ds, other, table);
  EXPECT_EQ(kor::RefreshHeader(b), kor::Status::kOk);
  EXPECT_EQ(b->header.spareGroups, 3);
  EXPECT_EQ(std::vector<uint32_t>(b->groupTable.get(), b->groupTable.get() + entries), table);
  EXPECT_EQ(b->cacheArray.get(), nullptr);
  EXPECT_EQ(b->cacheCount, 0);
  EXPECT_EQ(b->cacheCapacity, 1);
  EXPECT_EQ(b->cursor.group(), 0);
}

TEST(RefreshHeader, FailedReadsLeaveTheCopyAsItWas) {
  FixtureDataset ds(Shared());
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 20));
  kor::MapHeader other = b->header;
  other.structureCount++;
  other.groupCount = 40;  // a table longer than the file holds
  RewriteMap(ds, other, {});
  const kor::MapHeader before = b->header;
  EXPECT_EQ(kor::RefreshHeader(b), kor::Status::kDiskError);
  EXPECT_EQ(std::memcmp(&b->header, &before, sizeof before), 0);
  ASSERT_NE(b->groupTable.get(), nullptr);
  kortest::WriteFileBytes(ds.paths().map, std::string(1000, '\0'));
  EXPECT_EQ(kor::RefreshHeader(b), kor::Status::kDiskError);
  EXPECT_EQ(std::memcmp(&b->header, &before, sizeof before), 0);
}

TEST(RefreshHeader, OutsideSharedModesOwnUnsavedChangesStay) {
  FixtureDataset ds;  // exclusive
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 20));
  // A refused store raises changeCount in the copy only, and a store of
  // the exclusive mode leaves its group dirty until the close.
  b->header.changeCount++;
  ASSERT_EQ(kor::Code(kor::StoreRecord(b, U("new"), U("x"), 1, kor::StoreRule::kAny)), 0);
  b->headerDirty = 0;
  const uint16_t group = b->cursor.group();
  EXPECT_EQ(kor::RefreshHeader(b), kor::Status::kOk);
  EXPECT_EQ(b->cursor.group(), group);
  EXPECT_EQ(b->groupDirty, 1);
  EXPECT_NE(kor::FindKey(b, U("new")).entry, nullptr);
}

// A child process that takes the map lock through its own handle and
// holds it until told to go.
class LockHolder {
 public:
  explicit LockHolder(const std::string &lockPath) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      kor::FileHandle f = kor::OpenDataFile(lockPath.c_str(), 0x40);
      char ok = (f > 0 && kor::LockRange(f, 0, 1, kor::LockAction::kLock) == 0) ? 'y' : 'n';
      (void)!write(toParent[1], &ok, 1);
      char c;
      (void)!read(toChild[0], &c, 1);
      _exit(0);
    }
    go_ = toChild[1];
    char ok = 'n';
    (void)!read(toParent[0], &ok, 1);
    held_ = ok == 'y';
    close(toChild[0]);
    close(toParent[0]);
    close(toParent[1]);
  }
  ~LockHolder() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    char c = 'g';
    (void)!write(go_, &c, 1);
    close(go_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

// A writer publishes its raised changeCount before it writes its first
// group, so a reader without the lock may see either counter move while a
// change is half done: it re-reads only under the map lock.
TEST(RefreshHeader, ReaderRereadsUnderTheMapLockWhicheverCounterMoved) {
  FixtureDataset ds(Shared());
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 20));
  b->lockOnRefresh = 1;
  const kor::LockSettings saved = kor::gLockSettings;
  kor::gLockSettings.lockRetries = 2;
  kor::gLockSettings.timeDelay = 1;
  kor::gLockSettings.minDelay = 1;

  kor::MapHeader other = b->header;
  other.changeCount++;
  other.structureCount++;
  std::vector<uint32_t> table(b->groupTable.get(), b->groupTable.get() + other.groupCount + other.spareGroups);
  RewriteMap(ds, other, table);
  {
    LockHolder holder(ds.paths().lock);
    ASSERT_TRUE(holder.held());
    EXPECT_NE(kor::RefreshHeader(b), kor::Status::kOk);  // the lock could not be had
    EXPECT_NE(b->header.structureCount, other.structureCount);
    // A change of changeCount alone waits for the lock just the same.
    kor::MapHeader onlyChange = b->header;
    onlyChange.changeCount += 5;
    RewriteMap(ds, onlyChange, table);
    EXPECT_NE(kor::RefreshHeader(b), kor::Status::kOk);
    EXPECT_NE(b->header.changeCount, onlyChange.changeCount);
    RewriteMap(ds, other, table);
  }
  EXPECT_EQ(kor::RefreshHeader(b), kor::Status::kOk);
  EXPECT_EQ(b->header.structureCount, other.structureCount);
  // The lock was given back: another handle takes it at once.
  kor::FileHandle probe = kor::OpenDataFile(ds.paths().lock.c_str(), 0x40);
  ASSERT_GT(probe, 0);
  EXPECT_EQ(kor::LockRange(probe, 0, 1, kor::LockAction::kLock), 0);
  kor::LockRange(probe, 0, 1, kor::LockAction::kUnlock);
  kor::CloseDataFile(probe);
  kor::gLockSettings = saved;
}

TEST(WriteBack, WritesOnlyWhatIsDirtyAndAllowed) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 5));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  const std::string slot = kortest::ReadSlotBytes(ds.paths().data, 1, 1024);
  const std::string map = kortest::ReadFileBytes(ds.paths().map);
  // In mode 1 (not shared) a header that only its counters or notes made
  // dirty waits for a forced write-back; in a shared mode it is written at
  // every write-back, before the map lock is released.
  struct {
    const char *name;
    bool shared, writable, groupDirty, headerDirty, recordSplit;
    int forced;
    kor::Status code;
    bool groupWritten, headerWritten;
  } cases[] = {
      {"nothing dirty, read-only", true, false, false, false, false, 0, kor::Status::kOk, false, false},
      {"nothing dirty, forced", true, true, false, false, false, 1, kor::Status::kOk, false, false},
      {"dirty header, read-only", true, false, false, true, false, 0, kor::Status::kAccessDenied, false, false},
      {"dirty header, shared", true, true, false, true, false, 0, kor::Status::kOk, false, true},
      {"dirty header, exclusive", false, true, false, true, false, 0, kor::Status::kOk, false, false},
      {"dirty header, exclusive, forced", false, true, false, true, false, 1, kor::Status::kOk, false, true},
      {"dirty group, not forced", true, true, true, false, false, 0, kor::Status::kOk, false, false},
      {"dirty group after a long record", true, true, true, false, true, 0, kor::Status::kOk, true, false},
      {"dirty group, forced", false, true, true, true, false, 1, kor::Status::kOk, true, true},
      {"dirty group, forced, read-only", true, false, true, false, false, 1, kor::Status::kAccessDenied, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kortest::WriteFileBytes(ds.paths().map, map);
    ASSERT_TRUE(kor::WriteAt(b->dataFile, 0, slot.data(), 1024));
    b->groupBuffer[1000] = 0x77;  // an unwritten change to the group
    b->header.notes[0] = 0x66;    // and to the header copy
    b->sharedMode = c.shared;
    b->writable = c.writable;
    b->groupDirty = c.groupDirty;
    b->headerDirty = c.headerDirty;
    b->recordSplit = c.recordSplit;
    EXPECT_EQ(kor::WriteBack(b, c.forced ? kor::WriteBackScope::kAll : kor::WriteBackScope::kDue), c.code);
    EXPECT_EQ(kortest::ReadSlotBytes(ds.paths().data, 1, 1024)[1000] == 0x77, c.groupWritten);
    EXPECT_EQ(kortest::ReadMapHeader(ds.paths().map).notes[0] == 0x66, c.headerWritten);
    EXPECT_EQ(b->groupDirty, c.groupDirty && !c.groupWritten);
    EXPECT_EQ(b->headerDirty, c.headerDirty && !c.headerWritten);
    EXPECT_EQ(b->recordSplit, 0);
  }
  b->sharedMode = 1;
  b->writable = 1;
  EXPECT_EQ(kor::WriteBack(nullptr, kor::WriteBackScope::kDue), kor::Status::kBadDatasetNumber);
  // A failed write keeps the header marked for the next try.
  const kor::FileHandle mapFile = b->mapFile;
  b->mapFile = 30000;
  b->headerDirty = 1;
  EXPECT_EQ(kor::WriteBack(b, kor::WriteBackScope::kDue), kor::Status::kDiskError);
  EXPECT_EQ(b->headerDirty, 1);
  b->mapFile = mapFile;
  EXPECT_EQ(kor::WriteBack(b, kor::WriteBackScope::kDue), kor::Status::kOk);
  EXPECT_EQ(b->headerDirty, 0);
}

TEST(EnsureDatasetReady, ReopensReloadsAndReportsWhatIsMissing) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 5));
  // Files closed, buffer and table gone: all come back from the paths.
  for (kor::FileHandle *f : {&b->dataFile, &b->firstKeyFile, &b->mapFile}) {
    kor::CloseDataFile(*f);
    *f = 0;
  }
  b->groupBuffer.Reset();
  b->cursor.DropGroup();
  b->groupTable.Reset();
  ASSERT_TRUE(b->keyTable.Allocate(1, kor::Fill::kZero));
  const kor::KeyDescriptor *keys = b->keyTable.get();
  ASSERT_EQ(kor::EnsureDatasetReady(b), kor::Status::kOk);
  EXPECT_GT(b->dataFile, 0);
  EXPECT_GT(b->firstKeyFile, 0);
  EXPECT_GT(b->mapFile, 0);
  ASSERT_NE(b->groupTable.get(), nullptr);
  EXPECT_EQ(b->groupTable[0], 1u);
  EXPECT_EQ(b->keyTable.get(), keys);
  EXPECT_EQ(kor::ReadyKeyTable(b), keys);
  EXPECT_NE(kor::FindKey(b, U(Key(3))).entry, nullptr);

  // A first-key file that cannot be opened is given up, not an error.
  kor::CloseDataFile(b->firstKeyFile);
  b->firstKeyFile = 0;
  std::remove(ds.paths().firstKey.c_str());
  ASSERT_EQ(kor::EnsureDatasetReady(b), kor::Status::kOk);
  EXPECT_EQ(b->firstKeyPath[0], 0);

  // A block that is not its own is refused, and nothing of it is touched.
  const kor::FilesState *self = b->self;
  b->self = nullptr;
  EXPECT_EQ(kor::EnsureDatasetReady(b), kor::Status::kBadDatasetNumber);
  EXPECT_GT(b->dataFile, 0);
  b->self = self;

  // A map file that disappeared while closed.
  kor::CloseDataFile(b->mapFile);
  b->mapFile = 0;
  std::remove(ds.paths().map.c_str());
  EXPECT_EQ(kor::EnsureDatasetReady(b), kor::Status::kDosError);
  EXPECT_EQ(b->dataFile, 0);
  EXPECT_TRUE(b->groupBuffer.empty());
  EXPECT_TRUE(b->groupTable.empty());
  // The key table is kept for when the files are back, but not used.
  EXPECT_EQ(b->keyTable.get(), keys);
  EXPECT_EQ(kor::ReadyKeyTable(b), nullptr);
  // No map path at all: nothing names the reason.
  b->mapPath[0] = 0;
  EXPECT_EQ(kor::EnsureDatasetReady(b), kor::Status::kNotReady);
}

// Runs, in a child process with its own block on the same files, stores of
// the given keys under the map lock. Returns the child's exit status.
int StoreInChild(const FixtureDataset &ds, const std::vector<std::string> &keys) {
  pid_t pid = fork();
  if (pid == 0) {
    kor::DatasetControlBlock *c = kortest::OpenFixtureBlock(ds.base(), ds.shape());
    if (c == nullptr) _exit(10);
    if (kor::Code(kor::SetMapLock(c, 0)) != 0) _exit(11);
    if (kor::Failed(kor::RefreshHeader(c))) _exit(12);
    std::string data(100, 'c');
    for (const std::string &k : keys) {
      if (kor::Code(kor::StoreRecord(c, U(k), U(data), 100, kor::StoreRule::kAny)) != 0) _exit(13);
    }
    if (kor::Failed(kor::WriteBack(c, kor::WriteBackScope::kAll))) _exit(14);
    kor::Code(kor::ClearMapLock(c, 0));
    kortest::CloseFixtureBlock(c);
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Keys the child stores: enough in front of the reader's group to split
// the groups there (so that group numbers move), and some after `after`.
std::vector<std::string> ChildKeys(const std::string &after) {
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'p'; ++c) keys.push_back(Key(1) + c);
  for (char c = 'a'; c <= 'c'; ++c) keys.push_back(after + c);
  return keys;
}

struct BridgeCase {
  const char *name;
  bool onTerminator;  // the cursor stands on the terminator, no entry under it
};

void PrintTo(const BridgeCase &c, std::ostream *os) { *os << c.name; }

class SharedCursor : public testing::TestWithParam<BridgeCase> {};

TEST_P(SharedCursor, NextEntryBridgesSplitsOfAnotherProcess) {
  FixtureDataset ds(Shared(1));
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 40));
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) all.push_back(Key(i));

  // The cursor at the end of group 3: on its last entry, or pending on its
  // terminator after a search for a key that falls between groups.
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 3, 1024)), 0);
  const std::string last = KeyOf(b->groupBuffer.get() + kor::LastEntry(b));
  std::string mark = last;
  if (GetParam().onTerminator) {
    mark = last + "~";
    ASSERT_EQ(kor::FindKey(b, U(mark)).entry, nullptr);
    ASSERT_EQ(b->cursor.group(), 3);
    ASSERT_EQ(kor::EntryLength(b->groupBuffer.get() + b->cursor.offset()), 0);
  } else {
    ASSERT_NE(kor::FindKey(b, U(last)).entry, nullptr);
  }
  const uint32_t structure = b->header.structureCount;

  std::vector<std::string> added = ChildKeys(last);
  ASSERT_EQ(StoreInChild(ds, added), 0);
  all.insert(all.end(), added.begin(), added.end());
  std::sort(all.begin(), all.end());

  // Every key after the cursor's place, once each and in order.
  std::vector<std::string> walked;
  kor::Found step = kor::NextEntry(b);
  EXPECT_NE(b->header.structureCount, structure);
  for (; step.entry != nullptr; step = kor::NextEntry(b)) walked.push_back(KeyOf(step.entry));
  EXPECT_EQ(step.status, kor::Status::kOk);
  std::vector<std::string> expected(std::upper_bound(all.begin(), all.end(), last), all.end());
  EXPECT_EQ(walked, expected);
}

INSTANTIATE_TEST_SUITE_P(Cursor, SharedCursor,
                         testing::Values(BridgeCase{"OnLastEntry", false}, BridgeCase{"OnTerminator", true}),
                         [](const testing::TestParamInfo<BridgeCase> &info) { return info.param.name; });


// Replaces one record in a child process with its own block, as a writer
// does: under the map lock, raising changeCount first. Returns the child's
// exit status.
int ReplaceInChild(const FixtureDataset &ds, const std::string &key, uint16_t length) {
  pid_t pid = fork();
  if (pid == 0) {
    kor::DatasetControlBlock *c = kortest::OpenFixtureBlock(ds.base(), ds.shape());
    if (c == nullptr) _exit(10);
    if (kor::Code(kor::SetMapLock(c, 0)) != 0) _exit(11);
    if (kor::Failed(kor::RefreshHeader(c))) _exit(12);
    c->header.changeCount++;
    c->headerDirty = 1;
    std::string data(length, 'n');
    if (kor::Code(kor::StoreRecord(c, U(key), U(data), length, kor::StoreRule::kAny)) != 0) _exit(13);
    if (kor::Failed(kor::WriteBack(c, kor::WriteBackScope::kAll))) _exit(14);
    kor::Code(kor::ClearMapLock(c, 0));
    kortest::CloseFixtureBlock(c);
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The reader stood on the last entry of a group, a whole record, and
// another process made that record one of several pieces. The step after
// it must go to the next record, not onto one of the new pieces (which
// a walk by key reported as the same record a second time).
TEST(SharedCursor, TheStepAfterARecordThatGrewLongGoesPastAllItsPieces) {
  FixtureDataset ds(Shared());
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 30));
  b->lockOnRefresh = 1;  // a reader without the map lock
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, 1024)), 0);
  const std::string last = KeyOf(b->groupBuffer.get() + kor::LastEntry(b));
  ASSERT_NE(kor::FindKey(b, U(last)).entry, nullptr);
  ASSERT_EQ(ReplaceInChild(ds, last, 1800), 0);

  const kor::Found next = kor::NextEntry(b);
  const uint8_t *e = next.entry;
  ASSERT_NE(e, nullptr) << kor::Code(next.status);
  EXPECT_TRUE(kor::IsFirstSegment(kor::EntrySegment(e))) << "segment " << kor::EntrySegment(e);
  EXPECT_GT(KeyOf(e), last);
}

// A writer in a shared mode puts its raised changeCount into the map file
// before the first group reaches the data file, so that a reader that reads
// that group learns of the change; in modes 0 and 1 nothing is published.
TEST(ChangeInFlight, AWriterPublishesItsChangeBeforeItsFirstGroupWrite) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    DatasetShape shape;
    shape.shared = shared;
    FixtureDataset ds(shape);
    auto *b = ds.block();
    ASSERT_NO_FATAL_FAILURE(Fill(b, 5));
    const kor::MapHeader before = kortest::ReadMapHeader(ds.paths().map);
    ASSERT_EQ(before.changeCount, b->header.changeCount);
    ASSERT_NE(b->cursor.group(), 0);
    b->header.changeCount++;
    b->groupDirty = 1;
    // The data write fails: the change was published all the same, before.
    // The journal's start and the slot's before-image come first (in a
    // shared mode in one write, followed by the published counter).
    kor::plat::FaultArm(kor::plat::FaultKind::kWrite, 3, kor::plat::kErrWriteFault);
    EXPECT_EQ(kor::Code(kor::WriteGroup(b, kor::CacheShift::kNone)), KOR_DISK_ERROR);
    kor::plat::FaultDisarm();
    const kor::MapHeader after = kortest::ReadMapHeader(ds.paths().map);
    EXPECT_EQ(after.changeCount, shared ? before.changeCount + 1 : before.changeCount);
    EXPECT_EQ(after.structureCount, before.structureCount);
    EXPECT_EQ(after.recordCount, before.recordCount);  // the counter alone
    // Once published, later writes of the same change publish nothing more.
    kor::plat::FaultWatch();
    EXPECT_EQ(kor::Code(kor::WriteGroup(b, kor::CacheShift::kNone)), 0);
    kor::plat::FaultDisarm();
    EXPECT_EQ(kor::plat::FaultCount(kor::plat::FaultKind::kWrite), 1u);
  }
}

// A reader without the map lock that reads a group after another process
// published a change waits for the lock before it takes anything: while
// the writer holds it, the read fails and nothing of the group is used;
// afterwards the search finds its key in the dataset as it now is.
TEST(ChangeInFlight, AReaderThatMeetsAPublishedChangeRereadsUnderTheLock) {
  FixtureDataset ds(Shared(1));
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 20));
  ASSERT_GT(b->header.groupCount, 1);
  const kor::LockSettings saved = kor::gLockSettings;
  kor::gLockSettings.lockRetries = 2;
  kor::gLockSettings.timeDelay = 1;
  kor::gLockSettings.minDelay = 1;
  b->lockOnRefresh = 1;

  kor::MapHeader published = b->header;
  published.changeCount++;
  std::vector<uint32_t> table(b->groupTable.get(), b->groupTable.get() + published.groupCount + published.spareGroups);
  {
    LockHolder holder(ds.paths().lock);
    ASSERT_TRUE(holder.held());
    RewriteMap(ds, published, table);
    b->cursor.DropGroup();
    const int16_t r = kor::Code(kor::ReadGroup(b, 2, 1024));
    EXPECT_NE(r, 0);
    EXPECT_NE(r, kor::Code(kor::Status::kReadMoved));
    EXPECT_EQ(b->cursor.group(), 0);
    EXPECT_NE(b->header.changeCount, published.changeCount);
    const kor::Found failed = kor::FindKey(b, U(Key(15)));
    EXPECT_EQ(failed.entry, nullptr);
    EXPECT_NE(failed.status, kor::Status::kOk);
    EXPECT_NE(failed.status, kor::Status::kReadMoved);
  }
  const kor::Found found = kor::FindKey(b, U(Key(15)));
  const uint8_t *e = found.entry;
  ASSERT_NE(e, nullptr) << kor::Code(found.status);
  EXPECT_EQ(KeyOf(e), Key(15));
  EXPECT_EQ(found.status, kor::Status::kOk);
  EXPECT_EQ(b->header.changeCount, published.changeCount);

  // A caller that holds the map lock itself (no lockOnRefresh) reads no
  // counters after its group reads.
  b->lockOnRefresh = 0;
  published.changeCount++;
  RewriteMap(ds, published, table);
  b->cursor.DropGroup();
  EXPECT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  EXPECT_NE(b->header.changeCount, published.changeCount);
  kor::gLockSettings = saved;
}

}  // namespace

// A write-back of a change that left the table alone writes the header
// only; once the table changed (a split), the next write-back writes both.
TEST(WriteBack, WritesTheTableOnlyWhenItChanged) {
  FixtureDataset ds;
  auto *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 20));
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  // Scribble over the table on disk: a header-only write leaves it so.
  const uint32_t entries = b->header.groupCount + b->header.spareGroups;
  std::vector<uint32_t> scribble(entries, 0xAAAAAAAAu);
  ASSERT_TRUE(kor::WriteAt(b->mapFile, 1068, scribble.data(), entries * 4u));
  b->header.reorgCount += 1;
  b->headerDirty = 1;
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  std::string map = kortest::ReadFileBytes(ds.paths().map);
  EXPECT_EQ(kor::Get32(reinterpret_cast<const uint8_t *>(map.data()) + 8), b->header.reorgCount);
  EXPECT_EQ(kor::Get32(reinterpret_cast<const uint8_t *>(map.data()) + 1068), 0xAAAAAAAAu);
  // Any change of the table in memory is written with the next header.
  b->tableDirty = 1;
  b->headerDirty = 1;
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  map = kortest::ReadFileBytes(ds.paths().map);
  EXPECT_EQ(kor::Get32(reinterpret_cast<const uint8_t *>(map.data()) + 1068), b->groupTable[0]);
}

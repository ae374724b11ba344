// A reader that walks while another process is in the middle of a change.
// Readers take no map lock for their steps; they rely on the change
// counters in the map file to learn that groups moved. The writer here is
// held still at one exact write of a group removal (share_agent's trap),
// so the reader meets the removal half done, every time.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "files/map_lock.h"
#include "sharing_fixture.h"

namespace {

using sharetest::Agent;
using sharetest::RunAgent;
using sharetest::SharedSet;

std::string Key(int i) {
  char key[8];
  std::snprintf(key, sizeof key, "k%02d", i);
  return key;
}

struct Walked {
  std::vector<std::string> keys;
  int16_t end = -1;
};

// A walk that reads each record, so that every step first brings the
// header up to date. A step answered KOR_BUSY (the place had to be found
// again) is taken again.
// `onBusy` runs at each KOR_BUSY answer.
Walked WalkRecords(SharedSet &ds, const std::function<void()> &onBusy = [] {}) {
  Walked w;
  ds.Bof();
  for (int steps = 0; steps < 100; ++steps) {
    SharedSet::Read r = ds.Get(GET_NEXT | RETURN_PACKED);
    w.end = r.code;
    if (r.code == KOR_BUSY) {
      onBusy();
      continue;
    }
    if (r.code != KOR_OK) break;
    w.keys.push_back(r.found);
  }
  return w;
}

class SharingInFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
    // k00 to k14 in five full groups, slots 1 to 5; then group 1 keeps
    // only k02.
    std::vector<std::string> script = {"open 3"};
    for (int i = 0; i < 15; ++i) script.push_back("put " + Key(i) + " 300 1");
    script.insert(script.end(), {"delete k00", "delete k01", "close"});
    RunAgent(ds.dir, ds.name, script);
    for (int i = 2; i < 15; ++i) before.push_back(Key(i));
    after = std::vector<std::string>(before.begin() + 1, before.end());
  }

  // Starts the writer that deletes k02, emptying group 1: the removal
  // writes group 5 into slot 1, and the writer is held just before the
  // write of the table that says so.
  Agent StartHeldRemoval() {
    Agent writer = sharetest::StartAgent(
        ds.dir, ds.name, {"open 3", "trap .krm 0 1 pause " + paused + " " + resume, "delete k02", "close"});
    EXPECT_TRUE(sharetest::WaitForFile(paused)) << kortest::ReadFileBytes(writer.output);
    return writer;
  }

  SharedSet ds;
  std::vector<std::string> before, after;
  const std::string paused = ds.dir.File("paused"), resume = ds.dir.File("resume");
};

// Once the writer goes on, the reader sees the removal whole.
TEST_F(SharingInFlight, AfterTheChangeTheReaderSeesItWhole) {
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_READ));
  Agent writer = StartHeldRemoval();
  kortest::WriteFileBytes(resume, "go");
  EXPECT_EQ(0, sharetest::WaitAgent(&writer));
  EXPECT_EQ((std::vector<std::string>{"open 0", "trap", "delete k02 0", "close 0"}), sharetest::Lines(writer));
  Walked w = WalkRecords(ds);
  EXPECT_EQ(after, w.keys);
  EXPECT_EQ(KOR_NOT_FOUND, w.end);
  ds.Close();
  EXPECT_EQ("", sharetest::CheckClosedDataset(ds.name));
}

// The removal has written the moved group into the freed slot, and the
// writer is held before the table that says so. A reader that read that slot
// now would take it for the group the table still names there (its walk
// gave k12 to k14 first, then a sequence error, and searches missed). The
// writer publishes its change before its first group write, so the reader
// sees the counters move and waits for the map lock: it answers KOR_BUSY
// while the writer is held, and once the writer goes on (released at the
// first KOR_BUSY) it sees the dataset as it was or as it is after the
// removal, never a mixture.
TEST_F(SharingInFlight, AReaderWalkingThroughAHalfDoneRemovalSeesTheDatasetAsItWas) {
  const kor::LockSettings saved = kor::gLockSettings;
  kor::gLockSettings.lockRetries = 3;
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_READ));
  // The reader's buffer holds group 5, so the walk reads group 1 afresh.
  ASSERT_EQ(KOR_OK, ds.Get(GET_FIND | RETURN_KEYS, "k14").code);
  Agent writer = StartHeldRemoval();

  int busy = 0;
  Walked w = WalkRecords(ds, [&] {
    if (busy++ == 0) kortest::WriteFileBytes(resume, "go");
  });
  SharedSet::Read found = ds.Get(GET_FIND | RETURN_PACKED, "k05");

  if (busy == 0) kortest::WriteFileBytes(resume, "go");
  EXPECT_EQ(0, sharetest::WaitAgent(&writer));
  kor::gLockSettings = saved;
  EXPECT_GT(busy, 0) << "the reader never waited for the held writer";
  EXPECT_TRUE(w.keys == before || w.keys == after) << "walked " << ::testing::PrintToString(w.keys);
  EXPECT_EQ(KOR_NOT_FOUND, w.end);
  EXPECT_EQ(KOR_OK, found.code);
}

}  // namespace

namespace {

// A record of several groups that another process is replacing is read
// while the writer is held at each of its group writes in turn. The record
// exists before and after the replacement, so every read must give it
// whole, in its old or its new version, or answer KOR_BUSY (the writer holds
// the map lock that the re-read needs). Held at its first write (the old
// pieces removed from their first group), a reader that trusted the groups
// found no record at all, and at later writes it could join pieces of the
// two versions, which carry the same key and segment numbers.
TEST(SharingInFlightRecord, AReplacedRecordIsReadWholeAtEveryPointOfTheReplacement) {
  // A read that must re-read the group table waits for the map lock, which
  // the held writer keeps: a few retries, then KOR_BUSY, is answer enough.
  const kor::LockSettings saved = kor::gLockSettings;
  kor::gLockSettings.lockRetries = 3;
  for (int nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE("held at data write " + std::to_string(nth));
    SharedSet ds;
    ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
    std::vector<std::string> script = {"open 3"};
    for (int i = 0; i < 12; ++i) script.push_back("put " + Key(i) + " 300 1");
    script.insert(script.end(), {"put k05a 3000 1", "close"});
    RunAgent(ds.dir, ds.name, script);
    ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_READ));
    // The reader holds the group where the record begins, as it would in
    // the middle of a walk.
    ASSERT_EQ(KOR_OK, ds.Get(GET_FIND | RETURN_KEYS, "k05").code);
    const std::string paused = ds.dir.File("paused"), resume = ds.dir.File("resume");
    Agent writer = sharetest::StartAgent(
        ds.dir, ds.name,
        {"open 3", "trap .krd * " + std::to_string(nth) + " pause " + paused + " " + resume, "put k05a 3000 2",
         "close"});
    // A writer that makes fewer writes than nth is not held at all.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!kortest::FileExists(paused) && !sharetest::WaitForLine(writer, "close", 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, "k05a");
    kortest::WriteFileBytes(resume, "go");
    EXPECT_EQ(0, sharetest::WaitAgent(&writer));
    EXPECT_TRUE(r.code == KOR_OK || r.code == KOR_BUSY) << "code " << r.code;
    if (r.code == KOR_OK) {
      const int64_t seed = shareagent::SeedOf("k05a", r.record);
      EXPECT_TRUE(seed == 1 || seed == 2) << "read " << r.record.size() << " bytes of no version";
    }
  }
  kor::gLockSettings = saved;
}

}  // namespace

namespace {

// A reader's refresh reads the change counters and, when only changeCount
// moved, the header alone. Here the reader (an agent) is held right after
// its counter read, and another process splits a group before it goes on:
// the header it then reads carries the new group count and structureCount.
// Its old table (the split took a spare slot, so the table's length did not
// move) must not be kept with it, or its searches go by a table in which the
// groups after the split one are one place off, and miss records. (The
// reader reads its counters from the file, as on a network volume, so that
// it can be held right after that read.)
TEST(SharingInFlightRefresh, AHeaderReadAfterASplitBringsTheTableWithIt) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 10));  // splits take spare slots
  std::vector<std::string> fill = {"open 3"};
  for (int i = 0; i < 15; ++i) fill.push_back("put " + Key(i) + " 300 1");
  fill.push_back("close");
  RunAgent(ds.dir, ds.name, fill);

  const std::string ready = ds.dir.File("ready"), changed = ds.dir.File("changed"),
                    paused = ds.dir.File("paused"), resume = ds.dir.File("resume");
  std::vector<std::string> script = {"noviews", "open 2", "get k07", "touch " + ready, "wait " + changed,
                                     "rtrap .krm 1056 1 " + paused + " " + resume};
  for (int i = 0; i < 15; ++i) script.push_back("get " + Key(i));
  script.insert(script.end(), {"get k03a", "get k03b", "close"});
  Agent reader = sharetest::StartAgent(ds.dir, ds.name, script);
  ASSERT_TRUE(sharetest::WaitForFile(ready));
  // A change of records only: the reader's next refresh reads the header.
  RunAgent(ds.dir, ds.name, {"open 3", "put k07 300 2", "close"});
  kortest::WriteFileBytes(changed, "x");
  ASSERT_TRUE(sharetest::WaitForFile(paused));
  // Between its counter read and its header read: two splits that grow
  // the table.
  RunAgent(ds.dir, ds.name, {"open 3", "put k03a 300 3", "put k03b 300 3", "close"});
  kortest::WriteFileBytes(resume, "x");
  EXPECT_EQ(0, sharetest::WaitAgent(&reader)) << kortest::ReadFileBytes(reader.output);

  std::vector<std::string> lines = sharetest::Lines(reader);
  ASSERT_EQ(script.size(), lines.size()) << kortest::ReadFileBytes(reader.output);
  for (size_t i = 6; i < lines.size() - 1; ++i) {
    std::istringstream in(lines[i]);
    std::string op, key, code;
    in >> op >> key >> code;
    EXPECT_EQ("0", code) << lines[i];
  }
}

}  // namespace

namespace {

// A step whose record is read across groups while another process puts a
// record of 0 bytes just before it: the record read notices the change and
// reads itself again, and the answer is then taken again from the walk's
// place, where it meets the empty record. That answer returns its keys and
// leaves the String as the call found it, never holding the bytes of the
// record that the given-up answer had read.
TEST(SharingInFlightAnswer, AnAnswerTakenAgainKeepsNoRecordOfTheAttemptGivenUp) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 10));
  RunAgent(ds.dir, ds.name, {"open 3", "put a 300 1", "put c 2500 1", "close"});

  const std::string paused = ds.dir.File("paused"), resume = ds.dir.File("resume");
  // The walk's reads of the data file: the first group at the first step,
  // then the group that continues "c" at the second.
  Agent reader = sharetest::StartAgent(
      ds.dir, ds.name, {"open 2", "rtrap .krd * 2 " + paused + " " + resume, "walk 0 packedv", "close"});
  ASSERT_TRUE(sharetest::WaitForFile(paused)) << kortest::ReadFileBytes(reader.output);
  RunAgent(ds.dir, ds.name, {"open 3", "put b 0 1", "close"});
  kortest::WriteFileBytes(resume, "x");
  EXPECT_EQ(0, sharetest::WaitAgent(&reader));

  const std::vector<std::string> lines = sharetest::Lines(reader);
  ASSERT_EQ(4u, lines.size()) << kortest::ReadFileBytes(reader.output);
  EXPECT_EQ("walk count=3 end=1 order=ok busy=0 mixed=0 keys=a,b,c", lines[2]);
}

}  // namespace

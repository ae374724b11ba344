// The failure sweep: every scenario is run once to count the platform calls
// it makes, then once for every call of every kind, with that call made to
// fail as the system would (disk full, I/O error, too many open files, lock
// table full, no memory). After each run the dataset must hold exactly what
// the exports acknowledged (a change that failed may or may not be there),
// either as it is or after KorFix; AddressSanitizer and LeakSanitizer watch
// for crashes and leaks on every path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "reliability_scenarios.h"

namespace reltest {
namespace {

using kor::plat::FaultKind;

struct Injection {
  FaultKind kind;
  uint32_t error;
  bool persistent;
  const char *label;
};

// One failure of each kind with the error a real system gives; the errors
// below 32 are not retried by the file layer. A disk that fills up fails
// every write from then on (its error, 112, is of the retried class), and
// so does memory that has run out.
constexpr Injection PLAN[] = {
    {FaultKind::kOpen, kor::plat::kErrTooManyOpenFiles, false, "open"},
    {FaultKind::kCreate, kor::plat::kErrTooManyOpenFiles, false, "create"},
    {FaultKind::kRead, kor::plat::kErrReadFault, false, "read"},
    {FaultKind::kWrite, kor::plat::kErrWriteFault, false, "write"},
    {FaultKind::kWrite, kor::plat::kErrDiskFull, true, "disk full"},
    {FaultKind::kSeek, kor::plat::kErrInvalidParameter, false, "seek"},
    {FaultKind::kSetLength, kor::plat::kErrWriteFault, false, "set length"},
    {FaultKind::kDelete, kor::plat::kErrAccessDenied, false, "delete"},
    {FaultKind::kRename, kor::plat::kErrAccessDenied, false, "rename"},
    {FaultKind::kLock, kor::plat::kErrSharingBufferExceeded, false, "lock"},
    {FaultKind::kUnlock, kor::plat::kErrNotLocked, false, "unlock"},
    {FaultKind::kAlloc, kor::plat::kErrNotEnoughMemory, false, "allocation"},
    {FaultKind::kAlloc, kor::plat::kErrNotEnoughMemory, true, "memory exhausted"},
};

struct Tally {
  uint32_t scenarios = 0;
  uint32_t points = 0;     // runs with one call chosen to fail
  uint32_t injected = 0;   // runs in which a call did fail
  uint32_t sound = 0;
  uint32_t repaired = 0;
  uint32_t damaged = 0;
  uint32_t drift = 0;      // counters or lengths off, contents right
  void Add(const Tally &t) {
    scenarios += t.scenarios;
    points += t.points;
    injected += t.injected;
    sound += t.sound;
    repaired += t.repaired;
    damaged += t.damaged;
    drift += t.drift;
  }
  void Print(const std::string &what) const {
    std::printf(
        "fault sweep %s: %u scenarios, %u injection points tried, %u failures injected, %u sound, "
        "%u repairs needed, %u with counter drift, records lost: %u\n",
        what.c_str(), scenarios, points, injected, sound, repaired, drift, damaged);
    std::fflush(stdout);
  }
};

Tally gTotal;

class TotalPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gTotal.scenarios > 1) gTotal.Print("total");
  }
};
const auto *const gPrinter = ::testing::AddGlobalTestEnvironment(new TotalPrinter);

std::string Name(const std::string &folder) { return folder + "/ds"; }

// Counters or lengths that disagree with the groups are a failure too: a
// failed change is taken back whole or counted as far as it went.
void Note(Tally *t, const Finding &f, const RunNotes &notes, const std::string &where,
          std::vector<std::string> *failures) {
  if (!notes.wrongAnswer.empty()) failures->push_back(where + ": " + notes.wrongAnswer);
  if (!f.drift.empty()) {
    ++t->drift;
    failures->push_back(where + " (codes" + notes.codes + "): drift of " + f.drift);
  }
  switch (f.verdict) {
    case Verdict::kSound: ++t->sound; break;
    case Verdict::kRepaired:
      ++t->repaired;
      std::printf("  repaired %s (codes%s): %s%s\n", where.c_str(), notes.codes.c_str(),
                  f.detail.c_str(), f.valReported ? " (KorVal reported it)" : "");
      break;
    case Verdict::kDamaged:
      ++t->damaged;
      failures->push_back(where + " (codes" + notes.codes + "): " + f.detail);
      break;
  }
}

// afterwards runs after each run's failures are disarmed (and is not swept).
void Sweep(const Scenario &s, const std::vector<Op> &afterwards = {}) {
  ShortLockLadder();
  TempDir dir;
  const std::string templ = dir.File("template");
  const std::string work = dir.File("work");
  std::filesystem::create_directories(templ);
  Model base;
  MakeDataset(Name(templ), s, &base);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // The run without failures: its calls are the points to try, and it must
  // itself leave a sound dataset.
  uint32_t counts[static_cast<int>(FaultKind::kCount)] = {};
  {
    CopyFolder(templ, work);
    Model m = base;
    RunNotes notes;
    {
      Driver driver(Name(work), s.shape, &m);
      kor::plat::FaultWatch();
      driver.Run(s.ops, &notes);
      kor::plat::FaultDisarm();
      driver.Run(afterwards, &notes);
    }
    for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) {
      counts[k] = kor::plat::FaultCount(static_cast<FaultKind>(k));
    }
    // A change whose writes the platform layer never saw would leave this
    // sweep with nothing to fail.
    if (Writes(s)) {
      EXPECT_GT(counts[static_cast<int>(FaultKind::kWrite)], 0u) << s.name << " writes past the platform layer";
    }
    Finding f = Examine(Name(work), m, s.shape.secondary);
    ASSERT_EQ(f.verdict, Verdict::kSound) << f.detail;
    ASSERT_EQ(f.drift, "");
    ASSERT_EQ(notes.wrongAnswer, "");
  }

  Tally t;
  t.scenarios = 1;
  std::vector<std::string> failures;
  // REL_ONLY="scenario label #n" runs that one point alone, for a look at
  // it in a debugger.
  const char *only = std::getenv("REL_ONLY");
  for (const Injection &inj : PLAN) {
    const uint32_t calls = counts[static_cast<int>(inj.kind)];
    for (uint32_t n = 1; n <= calls; ++n) {
      if (only != nullptr && s.name + " " + inj.label + " #" + std::to_string(n) != only) continue;
      CopyFolder(templ, work);
      Model m = base;
      RunNotes notes;
      {
        Driver driver(Name(work), s.shape, &m);
        kor::plat::FaultArm(inj.kind, n, inj.error, inj.persistent);
        driver.Run(s.ops, &notes);
        kor::plat::FaultDisarm();
        driver.Run(afterwards, &notes);
        if (driver.buffered()) m.Abandon();
      }
      ++t.points;
      if (kor::plat::FaultsInjected() > 0) ++t.injected;
      Finding f = Examine(Name(work), m, s.shape.secondary);
      Note(&t, f, notes, s.name + " " + inj.label + " #" + std::to_string(n), &failures);
    }
  }
  t.Print(s.name);
  gTotal.Add(t);
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i < 20) ADD_FAILURE() << failures[i];
    std::printf("  failed %s\n", failures[i].c_str());
  }
  EXPECT_EQ(t.damaged, 0u);
}

Scenario Find(const std::string &name) {
  for (const Scenario &s : Scenarios()) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no scenario " << name;
  return {};
}

TEST(FaultSweep, PutThatSplitsIntoASpareSlot) { Sweep(Find("put_split")); }
TEST(FaultSweep, PutThatGrowsTheTable) { Sweep(Find("put_grow")); }
TEST(FaultSweep, DeleteThatRemovesGroupsAndShrinksTheFiles) { Sweep(Find("delete_shrink")); }
TEST(FaultSweep, RecordsOfSeveralSegments) { Sweep(Find("multi_segment")); }
TEST(FaultSweep, NoteAndDictionaryWrites) { Sweep(Find("notes_dictionary")); }
TEST(FaultSweep, OpenAndClose) { Sweep(Find("open_close")); }
TEST(FaultSweep, ExclusiveSessionWrittenAtTheClose) { Sweep(Find("exclusive_session")); }
// A put or delete in mode 1 that fails after some of its writes reached the
// files leaves the record counts in step with what the groups hold, once a
// flush has written the rest, and later reads find what is stored.
TEST(FaultSweep, ExclusiveChangesThatFailKeepTheCountsInStep) { Sweep(Find("exclusive_changes"), {Flush()}); }
TEST(FaultSweep, SecondaryKeysKeptInStep) { Sweep(Find("secondary_keys")); }
TEST(FaultSweep, Validation) { Sweep(Find("validation")); }
TEST(FaultSweep, Rebuild) { Sweep(Find("rebuild")); }

// Create under every failure: a create that reports success leaves a sound,
// empty dataset; one that fails leaves either that or files that KorKill
// removes, after which the name can be created again.
TEST(FaultSweep, Create) {
  ShortLockLadder();
  Shape shape;
  shape.initialGroups = 3;
  uint32_t counts[static_cast<int>(FaultKind::kCount)] = {};
  {
    TempDir dir;
    kor::plat::FaultWatch();
    Str n(Name(dir.path())), d(shape.definitions);
    int16_t k = shape.keyLength, g = shape.groupSize, i = shape.initialGroups, o = 0;
    ASSERT_EQ(KOR_OK, KorCreate(&n, &k, &g, &i, &o, &d));
    kor::plat::FaultDisarm();
    for (int c = 0; c < static_cast<int>(FaultKind::kCount); ++c) {
      counts[c] = kor::plat::FaultCount(static_cast<FaultKind>(c));
    }
  }
  Tally t;
  t.scenarios = 1;
  std::vector<std::string> failures;
  for (const Injection &inj : PLAN) {
    for (uint32_t n = 1; n <= counts[static_cast<int>(inj.kind)]; ++n) {
      TempDir dir;
      const std::string name = Name(dir.path());
      Str nm(name), d(shape.definitions);
      int16_t k = shape.keyLength, g = shape.groupSize, i = shape.initialGroups, o = 0;
      kor::plat::FaultArm(inj.kind, n, inj.error, inj.persistent);
      int16_t code = KorCreate(&nm, &k, &g, &i, &o, &d);
      kor::plat::FaultDisarm();
      ++t.points;
      if (kor::plat::FaultsInjected() > 0) ++t.injected;
      const std::string where = std::string("create ") + inj.label + " #" + std::to_string(n);
      Model empty;
      Finding f = Examine(name, empty, false);
      if (code == KOR_OK || f.verdict != Verdict::kDamaged) {
        Note(&t, f, RunNotes(), where, &failures);
        continue;
      }
      // A failed create may leave files behind; they must go with KorKill
      // and must not stand in the way of the next create.
      Str again(name);
      int16_t killed = KorKill(&again);
      int16_t remade = KorCreate(&again, &k, &g, &i, &o, &d);
      if (killed == KOR_OK && remade == KOR_OK && Examine(name, empty, false).verdict == Verdict::kSound) {
        ++t.sound;
      } else {
        ++t.damaged;
        failures.push_back(where + ": create " + std::to_string(code) + ", kill " +
                           std::to_string(killed) + ", create again " + std::to_string(remade));
      }
    }
  }
  t.Print("create");
  gTotal.Add(t);
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i < 20) ADD_FAILURE() << failures[i];
    std::printf("  failed %s\n", failures[i].c_str());
  }
  EXPECT_EQ(t.damaged, 0u);
}

}  // namespace
}  // namespace reltest

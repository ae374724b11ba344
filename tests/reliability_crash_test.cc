// The crash sweep: every scenario runs once with an observer on the
// platform layer that copies the dataset's files aside after each change
// that reaches one of them (a write, a new length, a create, a delete, a
// rename):
// each copy is the dataset as a process killed at that instant leaves it,
// since nothing the library writes waits in the process. Each copy is then
// opened by a fresh process, which must find it sound, or sound after
// KorFix, and holding every record acknowledged before the crash (the
// change in flight may be there or not).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "reliability_scenarios.h"

namespace reltest {
namespace {

struct CrashPoint {
  std::string folder;
  Model model;  // what the copy may hold
};

struct Recorder {
  std::string work;     // the folder of the dataset being run
  std::string crashes;  // where the copies go
  Driver *driver = nullptr;
  Model *model = nullptr;
  std::vector<CrashPoint> points;
};

void TakeCopy(void *context, kor::plat::FileChange, kor::plat::FileHandle, const char *) {
  auto *r = static_cast<Recorder *>(context);
  CrashPoint point;
  point.folder = r->crashes + "/" + std::to_string(r->points.size());
  CopyFolder(r->work, point.folder);
  // REL_KEEP=FOLDER keeps every copy there too, for a look at it by hand.
  if (const char *keep = std::getenv("REL_KEEP")) {
    CopyFolder(r->work, std::string(keep) + "/" + std::to_string(r->points.size()));
  }
  if (r->model != nullptr) {
    point.model = *r->model;
    if (r->driver != nullptr && r->driver->inFlight) r->driver->inFlight(&point.model);
    // Changes of an exclusive session that the close had not written are
    // lost with the process; the files may hold any of them.
    point.model.Abandon();
  }
  r->points.push_back(std::move(point));
}

// What a fresh process makes of one copy: 0 sound, 1 sound after KorFix,
// 2 damaged (the detail is written to `report`).
int CheckInChild(const std::function<Finding()> &check, const std::string &report) {
  pid_t pid = fork();
  if (pid == 0) {
    Finding f = check();
    kortest::WriteFileBytes(report, f.detail);
    _exit(f.verdict == Verdict::kSound ? 0 : f.verdict == Verdict::kRepaired ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

struct Tally {
  uint32_t points = 0, sound = 0, repaired = 0, damaged = 0;
};

Tally gTotal;
uint32_t gScenarios = 0;

class TotalPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gScenarios > 1) {
      std::printf("crash sweep total: %u scenarios, %u crash points tried, %u sound, "
                  "%u repairs needed, records lost: %u\n",
                  gScenarios, gTotal.points, gTotal.sound, gTotal.repaired, gTotal.damaged);
    }
  }
};
const auto *const gPrinter = ::testing::AddGlobalTestEnvironment(new TotalPrinter);

void Judge(const std::string &scenario, const std::vector<CrashPoint> &points,
           const std::function<Finding(const CrashPoint &)> &check) {
  Tally t;
  std::vector<std::string> failures;
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string report = points[i].folder + ".report";
    int verdict = CheckInChild([&] { return check(points[i]); }, report);
    ++t.points;
    if (verdict == 0) {
      ++t.sound;
    } else if (verdict == 1) {
      ++t.repaired;
      std::printf("  repaired %s crash #%zu: %s\n", scenario.c_str(), i,
                  kortest::ReadFileBytes(report).c_str());
    } else {
      ++t.damaged;
      failures.push_back(scenario + " crash #" + std::to_string(i) + ": " +
                         kortest::ReadFileBytes(report));
    }
  }
  std::printf("crash sweep %s: %u crash points tried, %u sound, %u repairs needed, "
              "records lost: %u\n",
              scenario.c_str(), t.points, t.sound, t.repaired, t.damaged);
  std::fflush(stdout);
  ++gScenarios;
  gTotal.points += t.points;
  gTotal.sound += t.sound;
  gTotal.repaired += t.repaired;
  gTotal.damaged += t.damaged;
  for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(t.damaged, 0u);
}

void Sweep(const Scenario &s) {
  TempDir dir;
  const std::string work = dir.File("work");
  std::filesystem::create_directories(work);
  const std::string name = work + "/ds";
  Model model;
  MakeDataset(name, s, &model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  Recorder recorder;
  recorder.work = work;
  recorder.crashes = dir.File("crashes");
  recorder.model = &model;
  {
    Driver driver(name, s.shape, &model);
    recorder.driver = &driver;
    RunNotes notes;
    kor::plat::SetFileChangeObserver(TakeCopy, &recorder);
    driver.Run(s.ops, &notes);
    kor::plat::SetFileChangeObserver(nullptr, nullptr);
    recorder.driver = nullptr;
  }
  // Every change reaches the files through the platform layer, so a
  // scenario that writes yields crash points.
  if (Writes(s)) {
    EXPECT_FALSE(recorder.points.empty()) << s.name << " writes past the platform layer";
  }
  const bool secondary = s.shape.secondary;
  Judge(s.name, recorder.points, [secondary](const CrashPoint &p) {
    return Examine(p.folder + "/ds", p.model, secondary);
  });
}

Scenario Find(const std::string &name) {
  for (const Scenario &s : Scenarios()) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no scenario " << name;
  return {};
}

TEST(CrashSweep, PutThatSplitsIntoASpareSlot) { Sweep(Find("put_split")); }
TEST(CrashSweep, OpenAndClose) { Sweep(Find("open_close")); }
TEST(CrashSweep, ExclusiveSessionWrittenAtTheClose) { Sweep(Find("exclusive_session")); }
TEST(CrashSweep, SecondaryKeysKeptInStep) { Sweep(Find("secondary_keys")); }
TEST(CrashSweep, Rebuild) { Sweep(Find("rebuild")); }

// The changes cut off between their writes: a split that grows the table,
// a group removal, records of several segments, notes and dictionary
// entries. The journal rolls each back at the next open.
TEST(CrashSweep, SplitThatGrowsTheTable) { Sweep(Find("put_grow")); }
TEST(CrashSweep, GroupRemoval) { Sweep(Find("delete_shrink")); }
TEST(CrashSweep, RecordsOfSeveralSegments) { Sweep(Find("multi_segment")); }
TEST(CrashSweep, NoteAndDictionaryWrites) { Sweep(Find("notes_dictionary")); }

// A create cut short leaves either a dataset that opens empty, or files
// that KorKill removes so that the name can be created again.
TEST(CrashSweep, Create) {
  TempDir dir;
  const std::string work = dir.File("work");
  std::filesystem::create_directories(work);
  Shape shape;
  shape.initialGroups = 3;
  Recorder recorder;
  recorder.work = work;
  recorder.crashes = dir.File("crashes");
  {
    Str n(work + "/ds"), d(shape.definitions);
    int16_t k = shape.keyLength, g = shape.groupSize, i = shape.initialGroups, o = 0;
    kor::plat::SetFileChangeObserver(TakeCopy, &recorder);
    ASSERT_EQ(KOR_OK, KorCreate(&n, &k, &g, &i, &o, &d));
    kor::plat::SetFileChangeObserver(nullptr, nullptr);
  }
  Judge("create", recorder.points, [shape](const CrashPoint &p) {
    const std::string name = p.folder + "/ds";
    Model empty;
    Finding f = Examine(name, empty, false);
    if (f.verdict != Verdict::kDamaged) return f;
    Str again(name), d(shape.definitions);
    int16_t k = shape.keyLength, g = shape.groupSize, i = shape.initialGroups, o = 0;
    int16_t killed = KorKill(&again);
    int16_t remade = KorCreate(&again, &k, &g, &i, &o, &d);
    Finding after;
    if (killed == KOR_OK && remade == KOR_OK &&
        Examine(name, empty, false).verdict == Verdict::kSound) {
      return after;  // sound: the half-made set goes with KorKill
    }
    after.verdict = Verdict::kDamaged;
    after.detail = f.detail + "; kill " + std::to_string(killed) + ", create again " +
                   std::to_string(remade);
    return after;
  });
}

}  // namespace
}  // namespace reltest

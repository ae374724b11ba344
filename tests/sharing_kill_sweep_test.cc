// A writer killed before each of its writes in turn: one operation (a put,
// a replacement that grows or shrinks a record across groups, a deletion)
// on a dataset with two secondary keys, in mode 3 and in mode 1, in groups
// of 1, 2 and 4 KB. The writer is a separate process that a trap kills with
// SIGKILL just before its Nth write to any file of the set, N taking every
// value until the operation ends untouched. After each kill this process
// opens the dataset, as any next user would, with no repair: every record
// must be there at the version acknowledged, the one in flight whole at its
// old or its new version, the secondary entries exactly those of the
// records, and KorVal clean.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helpers/share_agent.h"
#include "sharing_fixture.h"

namespace {

using sharetest::Agent;
using shareagent::KeyedField;
using shareagent::KeyedRecord;
using shareagent::KeyedSeedOf;

constexpr const char *DEFINITIONS = "X20$,X20$,$";

struct Version {
  uint32_t length = 0;
  uint32_t seed = 0;
  bool operator==(const Version &) const = default;
};
using Contents = std::map<std::string, Version>;

// One operation of the sweep: a put of `groups` group sizes of data under
// key (a new record or a replacement), or the deletion of key.
struct Operation {
  const char *label;
  const char *key;
  double groups;  // the new record's length in group sizes; < 0 deletes
};

// The records the dataset holds before each operation, lengths in group
// sizes: small ones around the ones the operations change.
const std::vector<std::pair<std::string, double>> BACKGROUND = {
    {"k01", 0.05}, {"k02", 0.05}, {"k03", 0.05}, {"k04", 0.05}, {"grow", 0.3},
    {"k05", 0.05}, {"big", 1.5},  {"k06", 0.05}, {"huge", 4.5}, {"k07", 0.05},
    {"k08", 0.05}, {"k09", 0.05}};

const std::vector<Operation> OPERATIONS = {
    {"put of a new small record", "k045", 0.1},
    {"put of a new record of several groups", "k055", 3.2},
    {"replacement in place", "k03", 0.08},
    {"replacement growing from one group to two", "grow", 1.5},
    {"replacement growing from two groups to several", "big", 4.5},
    {"replacement shrinking from several groups to one", "huge", 0.2},
    {"deletion of a record of several groups", "huge", -1},
    {"deletion of a small record", "k05", -1},
};

uint32_t Bytes(double groups, int groupSize) { return static_cast<uint32_t>(groups * groupSize); }

// What the sweep found, over all its runs (printed at the end).
struct Figures {
  uint32_t points = 0, rolledBack = 0, lost = 0, torn = 0, repairs = 0;
  void Add(const Figures &f) {
    points += f.points;
    rolledBack += f.rolledBack;
    lost += f.lost;
    torn += f.torn;
    repairs += f.repairs;
  }
};
Figures gTotal;

class PrintTotal : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("kill sweep total: %u kill points, %u rolled back at the next open, records lost: %u, "
                "torn: %u, repairs needed: %u\n",
                gTotal.points, gTotal.rolledBack, gTotal.lost, gTotal.torn, gTotal.repairs);
  }
};
const auto *const gPrintTotal = ::testing::AddGlobalTestEnvironment(new PrintTotal);

void CopySet(const std::string &from, const std::string &to) {
  namespace fs = std::filesystem;
  const fs::path source(from), target(to);
  std::error_code ec;
  for (const char *ext : {".krd", ".krm", ".krf", ".krl", ".krj"}) {
    fs::remove(target.string() + ext, ec);
    if (fs::exists(source.string() + ext)) {
      fs::copy_file(source.string() + ext, target.string() + ext, fs::copy_options::overwrite_existing);
    }
  }
}

bool JournalHoldsAChange(const std::string &name) {
  const std::string bytes = kortest::FileExists(name + ".krj") ? kortest::ReadFileBytes(name + ".krj") : "";
  return bytes.size() >= 12 && bytes.compare(8, 4, "VALD") == 0;
}

// For each key, the versions it may hold (nullopt: no record).
using Allowed = std::map<std::string, std::vector<std::optional<Version>>>;

Allowed Exactly(const Contents &c) {
  Allowed a;
  for (const auto &[key, v] : c) a[key] = {v};
  return a;
}

// Also the versions of `other` (a change that may or may not have landed).
void AlsoAllow(Allowed *a, const Contents &other) {
  std::set<std::string> keys;
  for (const auto &entry : *a) keys.insert(entry.first);
  for (const auto &entry : other) keys.insert(entry.first);
  for (const std::string &key : keys) {
    auto at = other.find(key);
    std::optional<Version> v = at == other.end() ? std::nullopt : std::optional<Version>(at->second);
    auto &list = (*a)[key];
    if (list.empty()) list.push_back(std::nullopt);  // absent before
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  }
}

// The problems of the dataset `name`, "" when there are none: a fresh
// open with no repair, each key at one of its allowed versions and whole,
// the walks of the primary and both secondary keys exactly those of the
// records, KorVal clean and the files' invariants kept.
// rebuilt: KorFix wrote the files (its tables keep slot numbers among the
// spares, which the library itself never writes).
std::string CheckDataset(const std::string &name, const Allowed &allowed, Figures *f, bool rebuilt = false) {
  kortest::Str n(name);
  KorHandle handle = 0;
  int16_t cache = 0, shared = MODE_SHARED_UPDATE;
  int16_t opened = KorOpen(&n, &cache, &shared, &handle);
  if (opened != KOR_OK) return "open fails with " + std::to_string(opened);
  auto get = [&](int16_t keyNumber, int options, const std::string &value, std::string *found,
                 std::string *primary, std::string *record) {
    kortest::Str v(value), fo, pr, re;
    auto o = static_cast<int16_t>(options);
    int16_t code = KorGet(&handle, &keyNumber, &o, &v, &fo, &pr, &re);
    if (found) *found = fo.bytes();
    if (primary) *primary = pr.bytes();
    if (record) *record = re.bytes();
    return code;
  };
  std::string problem;
  Contents held;
  for (const auto &[key, versions] : allowed) {
    std::string record;
    int16_t code = get(0, GET_FIND | RETURN_PACKED, key, nullptr, nullptr, &record);
    std::optional<Version> got;
    if (code != KOR_NOT_FOUND) {
      uint32_t length = 0;
      int64_t seed = code == KOR_OK ? KeyedSeedOf(key, record, &length) : shareagent::SEED_MIXED;
      // A record whose third field is shorter than the eight bytes that
      // carry its seed and length cannot name its version: it is the
      // allowed version whose bytes it holds exactly, if there is one.
      for (const auto &v : versions) {
        if (seed >= 0 || code != KOR_OK) break;
        if (v && record == KeyedRecord(key, v->length, v->seed)) {
          seed = v->seed;
          length = v->length;
        }
      }
      if (seed < 0) {
        ++f->torn;
        problem += " " + key + " reads torn (" + std::to_string(code) + ")";
        continue;
      }
      got = Version{length, static_cast<uint32_t>(seed)};
      held[key] = *got;
    }
    if (std::find(versions.begin(), versions.end(), got) == versions.end()) {
      ++f->lost;
      problem += " " + key + (got ? " holds a version never acknowledged" : " is lost");
    }
  }
  int16_t k0 = 0;
  std::set<std::string> walked;
  for (int16_t code = KorBOF(&handle, &k0); code == KOR_OK;) {
    std::string found;
    code = get(0, GET_NEXT | RETURN_KEYS, "", &found, nullptr, nullptr);
    if (code == KOR_OK) walked.insert(found);
    else if (code != KOR_NOT_FOUND) problem += " the primary key's walk ends with " + std::to_string(code);
  }
  std::set<std::string> heldKeys;
  for (const auto &entry : held) heldKeys.insert(entry.first);
  if (walked != heldKeys) problem += " the primary key's walk meets other keys than the finds";
  // Each secondary key holds exactly the entries of the records held.
  for (int16_t k = 1; k <= 2; ++k) {
    std::multiset<std::pair<std::string, std::string>> entries, expected;
    for (const auto &[key, v] : held) expected.insert({KeyedField(k, key, v.seed), key});
    int16_t keyNumber = k;
    for (int16_t code = KorBOF(&handle, &keyNumber); code == KOR_OK;) {
      std::string found, primary;
      code = get(k, GET_NEXT | RETURN_KEYS, "", &found, &primary, nullptr);
      if (code == KOR_OK) entries.insert({found, primary});
    }
    if (entries != expected) problem += " secondary key " + std::to_string(k) + " does not match the records";
  }
  KorClose(&handle);
  int16_t valCode = 0;
  const std::string report = sharetest::Validate(name, &valCode);
  // Clean: the end of the slots and the two counts, and nothing else (a
  // spare slot may hold a whole group of an earlier state, which counts
  // as found).
  static const std::regex CLEAN("-EOF-,Groups Expected = \\d+,Groups Found    = \\d+,");
  if (valCode != KOR_OK || !std::regex_match(report, CLEAN)) problem += " KorVal reports: " + report.substr(0, 300);
  const std::string files = rebuilt ? sharetest::CheckRebuiltDataset(name) : sharetest::CheckClosedDataset(name);
  if (!files.empty()) problem += " files: " + files;
  return problem;
}

struct Sweep {
  sharetest::SharedSet set;  // the dataset each run starts from
  kortest::TempDir work;
  int groupSize;
  int mode;
  Contents base;

  Sweep(int g, int m) : groupSize(g), mode(m) {}

  void MakeBase() {
    ASSERT_EQ(KOR_OK, set.Create(static_cast<int16_t>(groupSize), 1, DEFINITIONS, 12));
    ASSERT_EQ(KOR_OK, set.Open(MODE_EXCLUSIVE));
    uint32_t seed = 1;
    for (const auto &[key, groups] : BACKGROUND) {
      Version v{Bytes(groups, groupSize), seed++};
      kortest::Str k(key), r(KeyedRecord(key, v.length, v.seed));
      int16_t options = PUT_PACKED;
      ASSERT_EQ(KOR_OK, KorPut(&set.handle, &k, &r, &options)) << key;
      base[key] = v;
    }
    ASSERT_EQ(KOR_OK, set.Close());
  }

  // repair: the writer keeps no journal, and KorFix runs after each kill;
  // then the record in flight may be at either version in mode 1 too.
  Figures Run(const Operation &op, const std::vector<std::string> &env = {}, bool repair = false) {
    Figures f;
    const std::string name = work.File("set");
    Contents after = base;
    std::string line;
    if (op.groups < 0) {
      after.erase(op.key);
      line = std::string("delete ") + op.key;
    } else {
      Version v{Bytes(op.groups, groupSize), 900};
      after[op.key] = v;
      line = std::string("rput ") + op.key + " " + std::to_string(v.length) + " " + std::to_string(v.seed);
    }
    const std::string acknowledged = (op.groups < 0 ? std::string("delete ") : std::string("rput ")) + op.key + " 0";
    for (int n = 1; n < 400; ++n) {
      CopySet(set.name, name);
      Agent agent = sharetest::StartAgent(work, name,
                                          {"open " + std::to_string(mode), "trap * * " + std::to_string(n) + " kill",
                                           line, "close", "exit"},
                                          env);
      const int status = sharetest::WaitAgent(&agent);
      const std::vector<std::string> lines = sharetest::Lines(agent);
      const bool killed = status == 128 + SIGKILL;
      EXPECT_TRUE(killed || status == 0) << "status " << status;
      bool acked = false;
      for (const std::string &l : lines) acked = acked || l == acknowledged;
      // A mode-1 writer's changes are whole only once its close is done:
      // killed at any point before, the dataset stands as it was opened.
      Allowed allowed;
      if (!killed || (acked && mode != MODE_EXCLUSIVE)) {
        allowed = Exactly(after);
      } else if (mode == MODE_EXCLUSIVE && !repair) {
        allowed = Exactly(base);
      } else {
        allowed = Exactly(base);
        AlsoAllow(&allowed, after);
      }
      if (killed) {
        ++f.points;
        if (JournalHoldsAChange(name)) ++f.rolledBack;
        if (repair) {
          const int16_t fixed = sharetest::Fix(name);
          EXPECT_EQ(KOR_OK, fixed) << op.label << ", killed before write " << n;
        }
      }
      const std::string problem = CheckDataset(name, allowed, &f, repair && killed);
      if (!problem.empty()) ++f.repairs;
      EXPECT_EQ("", problem) << op.label << ", killed before write " << n << (killed ? "" : " (not killed)");
      if (!killed) break;
    }
    return f;
  }
};

struct Case {
  int groupSize;
  int mode;
  bool syncWrites;  // the writer flushes to the disk (the kill points stay the same)
};

class KillSweep : public ::testing::TestWithParam<Case> {};

TEST_P(KillSweep, EveryKillLeavesEachRecordWholeAtItsAcknowledgedVersion) {
  const Case c = GetParam();
  Sweep sweep(c.groupSize, c.mode);
  ASSERT_NO_FATAL_FAILURE(sweep.MakeBase());
  std::vector<std::string> env;
  if (c.syncWrites) {
    const std::string ini = sweep.work.File("korbase.ini");
    kortest::WriteFileBytes(ini, "[Options]\nSyncWrites=1\n");
    env.push_back("KORBASE_INI=" + ini);
  }
  Figures all;
  for (const Operation &op : OPERATIONS) all.Add(sweep.Run(op, env));
  std::printf("kill sweep %d-byte groups, mode %d%s: %u kill points, %u rolled back, records lost: %u, "
              "torn: %u, repairs needed: %u\n",
              c.groupSize, c.mode, c.syncWrites ? ", SyncWrites=1" : "", all.points, all.rolledBack, all.lost,
              all.torn, all.repairs);
  gTotal.Add(all);
  // Most kills fall inside a change, which the next open rolls back.
  EXPECT_GT(all.rolledBack, all.points / 2);
}

INSTANTIATE_TEST_SUITE_P(Groups, KillSweep,
                         ::testing::Values(Case{1024, 3, false}, Case{2048, 3, false}, Case{4096, 3, false},
                                           Case{1024, 1, false}, Case{2048, 1, false}, Case{4096, 1, false},
                                           Case{1024, 3, true}, Case{2048, 1, true}),
                         [](const auto &info) {
                           return std::to_string(info.param.groupSize) + "BytesMode" +
                                  std::to_string(info.param.mode) + (info.param.syncWrites ? "Synced" : "");
                         });



// The same sweep with the journal switched off, each kill followed by
// KorFix: nothing that was whole before the kill may be lost or torn, the
// secondary index must match the records kept, and KorVal must be clean.
// In mode 1 the record in flight may then be at either version.
Figures gWithoutJournal;

class PrintWithoutJournal : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gWithoutJournal.points == 0) return;
    std::printf("kill sweep without the journal, KorFix after each kill, total: %u kill points, records lost: %u, "
                "torn: %u, damage left: %u\n",
                gWithoutJournal.points, gWithoutJournal.lost, gWithoutJournal.torn, gWithoutJournal.repairs);
  }
};
const auto *const gPrintWithoutJournal = ::testing::AddGlobalTestEnvironment(new PrintWithoutJournal);

TEST_P(KillSweep, WithoutTheJournalKorFixKeepsEveryWholeRecord) {
  const Case c = GetParam();
  if (c.syncWrites) GTEST_SKIP() << "the flushes change nothing without the journal";
  Sweep sweep(c.groupSize, c.mode);
  ASSERT_NO_FATAL_FAILURE(sweep.MakeBase());
  const std::string ini = sweep.work.File("korbase.ini");
  kortest::WriteFileBytes(ini, "[Options]\nJournal=0\n");
  Figures all;
  for (const Operation &op : OPERATIONS) all.Add(sweep.Run(op, {"KORBASE_INI=" + ini}, true));
  std::printf("kill sweep without the journal, KorFix after each kill, %d-byte groups, mode %d: %u kill points, "
              "records lost: %u, torn: %u, damage left: %u\n",
              c.groupSize, c.mode, all.points, all.lost, all.torn, all.repairs);
  gWithoutJournal.Add(all);
}

// A rollback takes the records that follow the journal's head for as long
// as they carry its generation, so every change must take a generation
// above every record left in the file, whichever open wrote them. Two
// opens of one dataset take turns: B changes, A makes a long change, B
// changes again. Were B to count generations by itself, its second change
// would have the generation of A's, and a kill in it would have the
// rollback go on from B's last record into A's (when their sizes line up),
// putting back groups as they were before A's change.
TEST(KillAmongWriters, EachChangeTakesAGenerationAboveTheLastOneInTheJournal) {
  Sweep sweep(1024, 3);
  ASSERT_NO_FATAL_FAILURE(sweep.MakeBase());
  auto open = [&](KorHandle *handle) {
    kortest::Str n(sweep.set.name);
    int16_t cache = 0, shared = MODE_SHARED_UPDATE;
    return KorOpen(&n, &cache, &shared, handle);
  };
  auto put = [](KorHandle *handle, const std::string &key, uint32_t length, uint32_t seed) {
    kortest::Str k(key), r(KeyedRecord(key, length, seed));
    int16_t options = PUT_PACKED;
    return KorPut(handle, &k, &r, &options);
  };
  auto generation = [&] {
    const std::string bytes = kortest::ReadFileBytes(sweep.set.name + ".krj");
    if (bytes.size() < 20) return 0u;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[16 + i]);
    return value;
  };
  KorHandle a = 0, b = 0;
  ASSERT_EQ(KOR_OK, open(&a));
  ASSERT_EQ(KOR_OK, open(&b));
  ASSERT_EQ(KOR_OK, put(&b, "k01", 40, 902));
  const uint32_t first = generation();
  ASSERT_EQ(KOR_OK, put(&a, "huge", Bytes(4.5, 1024), 901));
  const uint32_t byA = generation();
  ASSERT_EQ(KOR_OK, put(&b, "k02", 40, 903));
  const uint32_t byB = generation();
  EXPECT_GT(byA, first);
  EXPECT_GT(byB, byA);
  KorClose(&a);
  KorClose(&b);
}

// ---- The storm ------------------------------------------------------------------
//
// Six mode-3 writers make random puts, replacements and deletions of
// records of 0 to 5,000 bytes (1 KB groups, every writer on keys of its
// own) while this process kills one at random every few milliseconds and
// starts another in its place; the live writers go on over the changes the
// killed ones cut short. STORM_SECONDS sets the length (a few seconds by
// default; make storm runs it for minutes). At the end every writer
// is killed too, and the dataset must open with no repair holding every
// acknowledged record at its version, the ones in flight at a kill whole at
// their old or new version, with KorVal clean.

constexpr int STORM_WRITERS = 6;
constexpr int STORM_KEYS = 10;  // per writer
constexpr int STORM_SCRIPT = 300;

struct StormOp {
  std::string key;
  std::optional<Version> version;  // nullopt: a deletion
  std::string line;
};

struct StormWriter {
  Agent agent;
  std::vector<StormOp> ops;
};

// What one storm did and what it left.
struct StormOutcome {
  int seconds = 0;
  uint32_t kills = 0, acknowledged = 0, refused = 0;
  Figures figures;
  std::string problem, refusals;
  bool journalLeft = false;
  int16_t fixed = KOR_OK;
  std::string report, files;  // after KorFix: KorVal's report, the files' invariants
};

// Runs the storm for `seconds` with the given settings; with repair, KorFix
// runs after the last kill and the check reads what it left.
StormOutcome RunStorm(int seconds, const std::string &settings, bool repair) {
  StormOutcome out;
  out.seconds = seconds;
  sharetest::SharedSet set;
  EXPECT_EQ(KOR_OK, set.Create(1024, 1, DEFINITIONS, 12));
  const std::string ini = set.dir.File("korbase.ini");
  kortest::WriteFileBytes(ini, "[Options]\nLockTreeDepth=1\nMinDelay=1\n" + settings);
  const std::vector<std::string> env = {"KORBASE_INI=" + ini};

  std::mt19937 random(21);
  uint32_t nextSeed = 1;
  Allowed model;
  for (int w = 0; w < STORM_WRITERS; ++w) {
    for (int k = 0; k < STORM_KEYS; ++k) model["w" + std::to_string(w) + "k" + std::to_string(k)] = {std::nullopt};
  }
  std::vector<StormWriter> writers(STORM_WRITERS);
  auto start = [&](int w) {
    StormWriter &writer = writers[w];
    writer.ops.clear();
    std::vector<std::string> script = {"open 3"};
    for (int i = 0; i < STORM_SCRIPT; ++i) {
      StormOp op;
      op.key = "w" + std::to_string(w) + "k" + std::to_string(random() % STORM_KEYS);
      if (random() % 10 < 7) {
        op.version = Version{static_cast<uint32_t>(random() % 5001), nextSeed++};
        op.line = "rput " + op.key + " " + std::to_string(op.version->length) + " " + std::to_string(op.version->seed);
      } else {
        op.line = "delete " + op.key;
      }
      script.push_back(op.line);
      writer.ops.push_back(op);
    }
    script.push_back("close");
    writer.agent = sharetest::StartAgent(set.dir, set.name, script, env);
  };
  // What a writer printed: each acknowledged operation fixes its key's
  // version; the one it was in when killed may have landed or not.
  auto harvest = [&](int w) {
    StormWriter &writer = writers[w];
    const int status = sharetest::KillAgent(&writer.agent);
    ++out.kills;
    const std::vector<std::string> lines = sharetest::Lines(writer.agent);
    if (!lines.empty() && lines[0] != "open 0") {
      ++out.refused;
      out.refusals += " " + lines[0];
    }
    size_t done = lines.empty() ? 0 : lines.size() - 1;
    if (done > writer.ops.size()) done = writer.ops.size();
    for (size_t i = 0; i < done; ++i) {
      const StormOp &op = writer.ops[i];
      std::istringstream in(lines[i + 1]);
      std::string verb, key;
      int code = -1;
      in >> verb >> key >> code;
      if (code == KOR_OK || (!op.version && code == KOR_NOT_FOUND)) {
        model[op.key] = {op.version};
        ++out.acknowledged;
      } else {
        // Refused, so it may have landed or not.
        ++out.refused;
        out.refusals += " " + lines[i + 1];
        model[op.key].push_back(op.version);
      }
    }
    if (status == 128 + SIGKILL && done < writer.ops.size()) model[writer.ops[done].key].push_back(writer.ops[done].version);
  };
  for (int w = 0; w < STORM_WRITERS; ++w) start(w);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    const int w = static_cast<int>(random() % STORM_WRITERS);
    harvest(w);
    start(w);
  }
  for (int w = 0; w < STORM_WRITERS; ++w) harvest(w);

  out.journalLeft = JournalHoldsAChange(set.name);
  if (repair) {
    out.fixed = sharetest::Fix(set.name);
    int16_t code = 0;
    out.report = sharetest::Validate(set.name, &code);
    if (code != KOR_OK) out.report = "code " + std::to_string(code);
    out.files = sharetest::CheckRebuiltDataset(set.name);
  }
  out.problem = CheckDataset(set.name, model, &out.figures, repair);
  return out;
}

int StormSeconds() {
  const char *configured = std::getenv("STORM_SECONDS");
  return configured != nullptr ? std::atoi(configured) : 4;
}

TEST(KillStorm, WritersKilledAmongLiveOnesLoseNothingAndLeaveNothingToRepair) {
  const StormOutcome o = RunStorm(StormSeconds(), "", false);
  std::printf("kill storm: %d s, %d writers, %u kills, %u operations acknowledged, %u refused, "
              "records lost: %u, torn: %u, repairs needed: %u%s\n",
              o.seconds, STORM_WRITERS, o.kills, o.acknowledged, o.refused, o.figures.lost, o.figures.torn,
              o.problem.empty() ? 0 : 1,
              o.journalLeft ? " (the last kill's change rolled back at the check's open)" : "");
  EXPECT_EQ("", o.problem);
  EXPECT_EQ(0u, o.refused) << o.refusals.substr(0, 400);
  EXPECT_GT(o.acknowledged, o.kills);
}

// The same storm with the journal switched off, then KorFix. The writers
// that live on meet the changes the killed ones cut short and go on over
// them (refusing some operations for it): they change the copies a split
// cut off between its writes left in two groups, and stale copies stay
// behind. KorFix must still return 0 with a dataset that validates clean,
// keeps the files' invariants and reads every key through every key number
// (the check of its own result); which version of a record such stale
// copies leave, nothing in the files can tell, so the figures show how
// many records came out at another version than acknowledged, and how many
// were lost or torn.
TEST(KillStorm, WithoutTheJournalKorFixLeavesASoundDataset) {
  const StormOutcome o = RunStorm(std::max(1, StormSeconds() / 2), "Journal=0\n", true);
  std::printf("kill storm without the journal, then KorFix: %d s, %d writers, %u kills, %u operations "
              "acknowledged, %u refused, KorFix %d, records not at their acknowledged version: %u, torn: %u\n",
              o.seconds, STORM_WRITERS, o.kills, o.acknowledged, o.refused, o.fixed, o.figures.lost,
              o.figures.torn);
  EXPECT_EQ(KOR_OK, o.fixed);
  static const std::regex CLEAN("-EOF-,Groups Expected = \\d+,Groups Found    = \\d+,");
  EXPECT_TRUE(std::regex_match(o.report, CLEAN)) << o.report.substr(0, 300);
  EXPECT_EQ("", o.files);
  EXPECT_GT(o.acknowledged, o.kills);
}

}  // namespace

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
#include <filesystem>
#include <map>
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

  // The problems of the dataset `name` after a run, "" when there are none:
  // it must hold one of `allowed` exactly.
  std::string Check(const std::string &name, const std::vector<Contents> &allowed, Figures *f) {
    sharetest::SharedSet::Read r;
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
    // The records as they read, by the primary key's walk and by key.
    Contents held;
    std::string problem;
    std::set<std::string> keys;
    for (const Contents &c : allowed) {
      for (const auto &entry : c) keys.insert(entry.first);
    }
    for (const std::string &key : keys) {
      std::string record;
      int16_t code = get(0, GET_FIND | RETURN_PACKED, key, nullptr, nullptr, &record);
      if (code == KOR_NOT_FOUND) continue;
      uint32_t length = 0;
      int64_t seed = code == KOR_OK ? KeyedSeedOf(key, record, &length) : shareagent::SEED_MIXED;
      if (seed < 0) {
        ++f->torn;
        problem += " " + key + " reads torn (" + std::to_string(code) + ")";
        continue;
      }
      held[key] = Version{length, static_cast<uint32_t>(seed)};
    }
    int16_t k0 = 0;
    std::set<std::string> walked;
    for (int16_t code = KorBOF(&handle, &k0); code == KOR_OK;) {
      std::string found;
      code = get(0, GET_NEXT | RETURN_KEYS, "", &found, nullptr, nullptr);
      if (code == KOR_OK) walked.insert(found);
      else if (code != KOR_NOT_FOUND && code != KOR_SEQUENCE_ERROR) problem += " primary walk ends with " + std::to_string(code);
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
    bool matches = false;
    for (const Contents &c : allowed) matches = matches || c == held;
    if (!matches) {
      // Which records of the nearest allowed contents are missing or wrong.
      uint32_t lost = 0;
      for (const auto &[key, v] : allowed.front()) {
        bool fine = false;
        for (const Contents &c : allowed) {
          auto at = c.find(key);
          auto got = held.find(key);
          fine = fine || (at != c.end() && got != held.end() && at->second == got->second) ||
                 (at == c.end() && got == held.end());
        }
        if (!fine) ++lost;
      }
      f->lost += lost;
      problem += " holds other records than acknowledged (" + std::to_string(lost) + " lost)";
    }
    int16_t valCode = 0;
    const std::string report = sharetest::Validate(name, &valCode);
    if (valCode != KOR_OK || report.rfind("-EOF-,", 0) != 0) problem += " KorVal reports: " + report.substr(0, 200);
    const std::string files = sharetest::CheckClosedDataset(name);
    if (!files.empty()) problem += " files: " + files;
    return problem;
  }

  Figures Run(const Operation &op, const std::vector<std::string> &env = {}) {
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
      std::vector<Contents> allowed;
      if (!killed || (acked && mode != MODE_EXCLUSIVE)) {
        allowed = {after};
      } else if (mode == MODE_EXCLUSIVE) {
        allowed = {base};
      } else {
        allowed = {base, after};
      }
      if (killed) {
        ++f.points;
        if (JournalHoldsAChange(name)) ++f.rolledBack;
      }
      const std::string problem = Check(name, allowed, &f);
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

}  // namespace

// The map-lock ladder under contention: many processes hammering one
// dataset. Every operation completes, or answers KOR_BUSY after its
// retries and then has changed nothing; nothing waits forever, and the
// dataset stays sound.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sharing_fixture.h"

namespace {

using sharetest::Agent;
using sharetest::SharedSet;
using shareagent::Pattern;

std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// A writer's script: it opens, says it is ready, waits for the start, then
// hammers its own keys with small records (so that its operations are short
// and the lock changes hands often). It reads nothing back: reads take no
// map lock, and their troubles with a change in flight are the subject of
// sharing_inflight_test.
std::vector<std::string> Hammer(int w, int ops, const std::string &ready, const std::string &go) {
  std::mt19937 random(500 + w);
  std::vector<std::string> script = {"open 3", "touch " + ready, "wait " + go};
  for (int op = 0; op < ops; ++op) {
    const std::string key = "h" + std::to_string(w) + "k" + std::to_string(std::uniform_int_distribution<int>(0, 9)(random));
    if (std::uniform_int_distribution<int>(0, 3)(random) != 0) {
      script.push_back("put " + key + " " + std::to_string(std::uniform_int_distribution<int>(8, 400)(random)) +
                       " " + std::to_string(w * 10000 + op));
    } else {
      script.push_back("delete " + key);
    }
  }
  script.push_back("close");
  return script;
}

struct Tally {
  int done = 0, busy = 0;
};

// Replays a writer's answers: each is the model's answer, or KOR_BUSY when
// busy is allowed, and a busy operation changes nothing.
void Replay(const std::vector<std::string> &script, const std::vector<std::string> &lines, bool busyAllowed,
            std::map<std::string, std::string> *model, Tally *tally) {
  ASSERT_EQ(script.size(), lines.size()) << "the writer stopped early";
  for (size_t i = 0; i < script.size(); ++i) {
    const std::vector<std::string> op = Words(script[i]);
    const std::vector<std::string> got = Words(lines[i]);
    SCOPED_TRACE(script[i] + " -> " + lines[i]);
    if (op[0] != "put" && op[0] != "delete") continue;
    ASSERT_GE(got.size(), 3u);
    if (got[2] == "19") {
      EXPECT_TRUE(busyAllowed);
      ++tally->busy;
      continue;
    }
    ++tally->done;
    auto it = model->find(op[1]);
    if (op[0] == "put") {
      EXPECT_EQ("0", got[2]);
      (*model)[op[1]] = Pattern(op[1], static_cast<uint32_t>(std::stoul(op[2])), static_cast<uint32_t>(std::stoul(op[3])));
    } else {
      EXPECT_EQ(it != model->end() ? "0" : "1", got[2]);
      if (it != model->end()) model->erase(it);
    }
  }
}

void StartTogether(const std::vector<std::string> &readies, const std::string &go) {
  for (const std::string &r : readies) ASSERT_TRUE(sharetest::WaitForFile(r));
  kortest::WriteFileBytes(go, "go");
}

void ExpectSoundAndEqual(const SharedSet &ds, const std::map<std::string, std::string> &model) {
  std::map<std::string, std::string> records;
  EXPECT_EQ("", sharetest::CheckClosedDataset(ds.name, &records));
  EXPECT_TRUE(model == records) << model.size() << " records expected, " << records.size() << " found";
  const kor::MapHeader h = sharetest::DiskHeader(ds.name);
  EXPECT_EQ(sharetest::CleanReport(h.groupCount, h.groupCount + h.spareGroups), sharetest::Validate(ds.name));
}

// With the default settings a waiter retries for minutes before it gives
// up, far longer than any holder here keeps the lock: every operation of
// every process completes.
TEST(SharingContention, WithTheDefaultSettingsEveryOperationCompletes) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  const int writers = 6, ops = 120;
  const std::string go = ds.dir.File("go");
  std::vector<std::vector<std::string>> scripts;
  std::vector<std::string> readies;
  std::vector<Agent> agents;
  for (int w = 0; w < writers; ++w) {
    readies.push_back(ds.dir.File("ready" + std::to_string(w)));
    scripts.push_back(Hammer(w, ops, readies.back(), go));
    agents.push_back(sharetest::StartAgent(ds.dir, ds.name, scripts.back()));
  }
  StartTogether(readies, go);
  std::map<std::string, std::string> model;
  Tally tally;
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(0, sharetest::WaitAgent(&agents[w]));
    Replay(scripts[w], sharetest::Lines(agents[w]), false, &model, &tally);
  }
  EXPECT_EQ(writers * ops, tally.done);
  ExpectSoundAndEqual(ds, model);
}

// Processes that wait for the ladder's bytes in different ways share the
// dataset: some poll for the whole delay (SleepingLockWait=0, as a process
// that knows no sleeping wait does), some sleep on the byte and take it as
// it comes free, on ladders of different depths. Every operation completes
// and nothing is lost.
TEST(SharingContention, SleepingAndPollingWaitersShareTheDatasetWithNothingLost) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  const char *const settings[] = {
      "SleepingLockWait=0\n",
      "",
      "SleepingLockWait=0\nLockTreeDepth=3\n",
      "LockTreeDepth=3\n",
      "SleepingLockWait=0\nLockTreeDepth=1\nMinDelay=1\n",
      "LockTreeDepth=1\nMinDelay=1\n",
  };
  const int ops = 120;
  const std::string go = ds.dir.File("go");
  std::vector<std::vector<std::string>> scripts;
  std::vector<std::string> readies;
  std::vector<Agent> agents;
  int w = 0;
  for (const char *options : settings) {
    const std::string ini = ds.dir.File("korbase" + std::to_string(w) + ".ini");
    kortest::WriteFileBytes(ini, std::string("[Options]\n") + options);
    readies.push_back(ds.dir.File("ready" + std::to_string(w)));
    scripts.push_back(Hammer(w, ops, readies.back(), go));
    agents.push_back(sharetest::StartAgent(ds.dir, ds.name, scripts.back(), {"KORBASE_INI=" + ini}));
    ++w;
  }
  StartTogether(readies, go);
  std::map<std::string, std::string> model;
  Tally tally;
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(settings[i]);
    EXPECT_EQ(0, sharetest::WaitAgent(&agents[i]));
    Replay(scripts[i], sharetest::Lines(agents[i]), false, &model, &tally);
  }
  EXPECT_EQ(static_cast<int>(agents.size()) * ops, tally.done);
  ExpectSoundAndEqual(ds, model);
}

// With three retries a rung, and one process that holds the map lock for
// long spells, the others' operations fail with KOR_BUSY while it holds
// it; each of those changed nothing, and the rest completed.
TEST(SharingContention, WithFewRetriesAHeldLockGivesBusyAndBusyChangesNothing) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  const std::string ini = ds.dir.File("korbase.ini");
  kortest::WriteFileBytes(ini, "[Options]\nLockRetries=3\n");
  const std::vector<std::string> env = {"KORBASE_INI=" + ini};
  const int writers = 3, ops = 60;
  // The writers start once the holder has the lock for its first spell, so
  // that their first operations surely meet it.
  const std::string go = ds.dir.File("go"), held = ds.dir.File("held");
  std::vector<std::vector<std::string>> scripts;
  std::vector<std::string> readies;
  std::vector<Agent> agents;
  for (int w = 0; w < writers; ++w) {
    readies.push_back(ds.dir.File("ready" + std::to_string(w)));
    scripts.push_back(Hammer(w, ops, readies.back(), held));
    agents.push_back(sharetest::StartAgent(ds.dir, ds.name, scripts.back(), env));
  }
  readies.push_back(ds.dir.File("ready-hog"));
  std::vector<std::string> hog = {"open 3", "touch " + readies.back(), "wait " + go};
  for (int i = 0; i < 4; ++i) {
    hog.insert(hog.end(), {"lock", i == 0 ? "touch " + held : "sleep 0", "sleep 600", "unlock", "sleep 30"});
  }
  hog.push_back("close");
  // The holder itself waits as long as the default settings allow, so that
  // it always gets its spells.
  Agent holder = sharetest::StartAgent(ds.dir, ds.name, hog);
  StartTogether(readies, go);

  std::map<std::string, std::string> model;
  Tally tally;
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(0, sharetest::WaitAgent(&agents[w]));
    Replay(scripts[w], sharetest::Lines(agents[w]), true, &model, &tally);
  }
  EXPECT_EQ(0, sharetest::WaitAgent(&holder));
  for (const std::string &line : sharetest::Lines(holder)) {
    if (line.rfind("lock", 0) == 0 || line.rfind("unlock", 0) == 0) {
      EXPECT_EQ("0", Words(line)[1]) << line;
    }
  }
  EXPECT_GT(tally.busy, 0) << "the held lock never made an operation give up";
  EXPECT_GT(tally.done, 0);
  EXPECT_EQ(writers * ops, tally.busy + tally.done);
  ExpectSoundAndEqual(ds, model);
  std::printf("[ figures  ] %d writers, %d operations: %d completed, %d answered busy\n", writers, writers * ops,
              tally.done, tally.busy);
}

}  // namespace

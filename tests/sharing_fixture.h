// The test side of the share_agent program: starting agents as separate
// processes on one dataset, reading what they printed, killing them, and
// checking a dataset's files once every process has let go of it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/share_agent.h"
#include "korbase.h"
#include "dataset/dataset.h"
#include "support/dataset_fixture.h"
#include "support/test_support.h"

namespace sharetest {

using kortest::Str;
using kortest::TempDir;
using shareagent::Pattern;

// One running agent: its process, the script it was given and the file it
// prints to.
struct Agent {
  pid_t pid = -1;
  std::string output;
};

// Starts an agent on dataset `name` with the script lines; env entries
// ("NAME=value") are added to its environment.
inline Agent StartAgent(const TempDir &dir, const std::string &name, const std::vector<std::string> &script,
                        const std::vector<std::string> &env = {}) {
  static int serial = 0;
  ++serial;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(serial);
  const std::string scriptPath = dir.File("script-" + tag);
  std::string text;
  for (const std::string &line : script) text += line + "\n";
  kortest::WriteFileBytes(scriptPath, text);
  Agent agent;
  agent.output = dir.File("out-" + tag);
  kortest::WriteFileBytes(agent.output, "");
  const std::string program = kortest::HelperPath("share_agent");
  agent.pid = fork();
  if (agent.pid == 0) {
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    execl(program.c_str(), program.c_str(), name.c_str(), scriptPath.c_str(), "-o", agent.output.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  return agent;
}

// Waits for the agent to end: its exit status, or 128 + the signal that
// ended it.
inline int WaitAgent(Agent *agent) {
  if (agent->pid <= 0) return -1;
  int status = 0;
  pid_t got = waitpid(agent->pid, &status, 0);
  agent->pid = -1;
  if (got <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int KillAgent(Agent *agent) {
  if (agent->pid > 0) kill(agent->pid, SIGKILL);
  return WaitAgent(agent);
}

inline std::vector<std::string> Lines(const Agent &agent) {
  std::vector<std::string> lines;
  std::istringstream in(kortest::ReadFileBytes(agent.output));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Runs an agent to its end; returns its lines. A status other than 0 fails
// the test.
inline std::vector<std::string> RunAgent(const TempDir &dir, const std::string &name,
                                         const std::vector<std::string> &script,
                                         const std::vector<std::string> &env = {}) {
  Agent agent = StartAgent(dir, name, script, env);
  EXPECT_EQ(0, WaitAgent(&agent)) << kortest::ReadFileBytes(agent.output);
  return Lines(agent);
}

// Waits until a file exists; false after the timeout (generous: it only
// bounds a test whose other side died).
inline bool WaitForFile(const std::string &path, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!kortest::FileExists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits until the agent has printed a line beginning with `prefix`.
inline bool WaitForLine(const Agent &agent, const std::string &prefix, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    for (const std::string &line : Lines(agent)) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The dataset in a folder of its own, made and used in this process
// through the exports.
class SharedSet {
 public:
  TempDir dir;
  std::string name;
  KorHandle handle = 0;

  SharedSet() : name(dir.File("set")) {}
  ~SharedSet() {
    if (handle != 0) Close();
  }

  int16_t Create(int16_t groupSize = 1024, int16_t initialGroups = 1, const std::string &definitions = "$",
                 int16_t keyLength = 20) {
    Str n(name), d(definitions);
    int16_t options = 0;
    return KorCreate(&n, &keyLength, &groupSize, &initialGroups, &options, &d);
  }
  int16_t Open(int16_t mode, int16_t cache = 0) {
    Str n(name);
    return KorOpen(&n, &cache, &mode, &handle);
  }
  int16_t Close() {
    int16_t code = KorClose(&handle);
    handle = 0;
    return code;
  }
  kor::DatasetControlBlock *block() const { return kor::BlockOf(handle); }

  int16_t Put(const std::string &key, uint32_t length, uint32_t seed) {
    Str k(key), r(Pattern(key, length, seed));
    int16_t options = PUT_PACKED;
    return KorPut(&handle, &k, &r, &options);
  }
  int16_t Delete(const std::string &key) {
    Str k(key);
    return KorDelete(&handle, &k);
  }

  struct Read {
    int16_t code = -1;
    std::string found, primary, record;
  };
  Read Get(int options, const std::string &value = std::string(), int16_t keyNumber = 0) {
    Str v(value), found, primary, record;
    auto o = static_cast<int16_t>(options);
    Read r;
    r.code = KorGet(&handle, &keyNumber, &o, &v, &found, &primary, &record);
    r.found = found.bytes();
    r.primary = primary.bytes();
    r.record = record.bytes();
    return r;
  }
  int16_t Bof(int16_t keyNumber = 0) { return KorBOF(&handle, &keyNumber); }

  std::string Base() const { return name; }
  kortest::DatasetPaths Paths() const { return kortest::PathsOf(name); }
};

// What the files of a dataset that no process has open hold: "" when every
// invariant of the group layer holds (see CheckDatasetFiles), else the first
// problem. records receives the primary records, key (without its prefix)
// to data.
inline std::string CheckClosedDataset(const std::string &base, std::map<std::string, std::string> *records = nullptr) {
  kortest::DatasetShape shape;
  shape.shared = false;
  kor::DatasetControlBlock *block = kortest::OpenFixtureBlock(base, shape);
  if (block == nullptr) return "the files cannot be opened";
  std::vector<kortest::StoredRecord> stored;
  std::string problem = kortest::CheckDatasetFiles(block, &stored);
  kortest::CloseFixtureBlock(block);
  if (records != nullptr) {
    records->clear();
    for (const kortest::StoredRecord &r : stored) {
      if (!r.key.empty() && static_cast<uint8_t>(r.key[0]) == kor::PRIMARY_KEY_PREFIX) {
        (*records)[r.key.substr(1)] = r.data;
      }
    }
  }
  return problem;
}

// As CheckClosedDataset, for a dataset that a rebuild may have written: a
// rebuild leaves slot numbers in the spare entries of the table, where the
// library itself writes zeros. The check runs on a copy whose spare entries
// are zeroed; the dataset itself is not touched.
inline std::string CheckRebuiltDataset(const std::string &base, std::map<std::string, std::string> *records = nullptr) {
  TempDir copy;
  const std::string to = copy.File("copy");
  const kortest::DatasetPaths from = kortest::PathsOf(base), into = kortest::PathsOf(to);
  for (auto [a, b] : {std::pair{from.data, into.data}, std::pair{from.map, into.map},
                      std::pair{from.firstKey, into.firstKey}, std::pair{from.lock, into.lock}}) {
    if (kortest::FileExists(a)) kortest::WriteFileBytes(b, kortest::ReadFileBytes(a));
  }
  std::string map = kortest::ReadFileBytes(into.map);
  if (map.size() < kor::MAP_HEADER_SIZE) return "map file shorter than its header";
  kor::MapHeader h;
  std::memcpy(&h, map.data(), sizeof h);
  for (uint32_t i = h.groupCount; i < static_cast<uint32_t>(h.groupCount) + h.spareGroups; ++i) {
    const size_t at = kor::MAP_HEADER_SIZE + 4u * i;
    if (at + 4 <= map.size()) std::memset(&map[at], 0, 4);
  }
  kortest::WriteFileBytes(into.map, map);
  return CheckClosedDataset(to, records);
}

// KorVal's report on a dataset; code receives its return code.
inline std::string Validate(const std::string &name, int16_t *code = nullptr) {
  Str n(name), report;
  int16_t option = 0;
  int16_t r = KorVal(&n, &report, &option);
  if (code != nullptr) *code = r;
  return report.bytes();
}

// The report of a dataset whose slots all passed the check.
inline std::string CleanReport(uint32_t expected, uint32_t found) {
  return "-EOF-,Groups Expected = " + std::to_string(expected) + ",Groups Found    = " + std::to_string(found) + ",";
}

inline int16_t Fix(const std::string &name) {
  Str n(name);
  int16_t mode = 0;
  return KorFix(&n, &mode);
}

// What the map file says now.
inline kor::MapHeader DiskHeader(const std::string &base) { return kortest::ReadMapHeader(base + ".krm"); }

}  // namespace sharetest

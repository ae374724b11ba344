// Writers and readers in separate processes on one dataset in the shared
// modes, for a few seconds; afterwards every answer each reader got is
// checked against what the writers' lines say the dataset held at the time
// of the call. Each writer owns its keys, so the order of its lines is the
// order of the changes to them, and the clock times around each call bound
// when the change took effect.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/share_answers.h"
#include "korbase.h"
#include "support/test_support.h"

namespace {

using kortest::Str;

// How long the processes run and how many writers there are;
// KORBASE_ANSWERS_MS and KORBASE_ANSWERS_WRITERS make a longer or a busier
// run.
long Setting(const char *name, long fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && std::atol(text) > 0 ? std::atol(text) : fallback;
}

pid_t Start(const std::vector<std::string> &args, const std::string &ini) {
  const std::string program = kortest::HelperPath("share_answers");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KORBASE_INI", ini.c_str(), 1);
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::vector<std::string>> Lines(const std::string &path) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(kortest::ReadFileBytes(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (!w.empty()) lines.push_back(w);
  }
  return lines;
}

// One version of a record: from its put until the next change of its key.
struct Version {
  std::string value;
  int writer = 0;
  long long seq = 0;
  long long putStart = 0, putEnd = 0;
  bool ended = false;
  long long endStart = 0, endEnd = 0;
  // Certainly in the dataset from before `from` until after `to`.
  bool HeldThroughout(long long from, long long to) const {
    return putEnd <= from && (!ended || endStart >= to);
  }
  // Possibly in the dataset at some moment between from and to.
  bool PossiblyAt(long long from, long long to) const { return putStart <= to && (!ended || endEnd >= from); }
};

using History = std::map<std::string, std::vector<Version>>;

// The writers' lines as the history of every key.
void ReadWriter(const std::vector<std::vector<std::string>> &lines, History *history, int *changes) {
  for (const auto &w : lines) {
    if (w[0] == "close" || w[0] == "open") {
      EXPECT_EQ("0", w[1]) << "writer " << w[0];
      continue;
    }
    const bool put = w[0] == "P";
    ASSERT_EQ(put ? 9u : 5u, w.size());
    const std::string &rc = w.back();
    EXPECT_TRUE(rc == "0" || (!put && rc == "1")) << "writer answered " << rc << " to " << w[0] << " " << w[1];
    if (rc != "0") continue;
    ++*changes;
    std::vector<Version> &versions = (*history)[w[1]];
    const long long t0 = std::stoll(w[put ? 6 : 2]), t1 = std::stoll(w[put ? 7 : 3]);
    if (!versions.empty() && !versions.back().ended) {
      versions.back().ended = true;
      versions.back().endStart = t0;
      versions.back().endEnd = t1;
    }
    if (put) {
      Version v;
      v.value = w[2];
      v.writer = std::stoi(w[3]);
      v.seq = std::stoll(w[4]);
      v.putStart = t0;
      v.putEnd = t1;
      versions.push_back(v);
    }
  }
}

struct Tally {
  long answers = 0, records = 0, busy = 0, walks = 0, completeWalks = 0;
  long wrong = 0, backward = 0, badCodes = 0, missed = 0;
};

// One reader's lines against the history.
void CheckReader(const std::string &which, const std::vector<std::vector<std::string>> &lines,
                 const History &history, Tally *tally) {
  std::map<long, std::vector<std::string>> walked;  // walk -> primary keys returned
  std::map<long, std::string> lastKey;
  std::map<long, std::string> lastCode;  // walk -> code of its last step
  auto fail = [&](long *counter, const std::string &what, const std::vector<std::string> &w) {
    ++*counter;
    std::string line;
    for (const std::string &s : w) line += s + " ";
    if (*counter <= 5) ADD_FAILURE() << which << ": " << what << ": " << line;
  };
  for (const auto &w : lines) {
    if (w[0] == "open" || w[0] == "close") {
      EXPECT_EQ("0", w[1]) << which << " " << w[0];
      continue;
    }
    if (w[0] == "E") {
      ++tally->walks;
      const long walk = std::stol(w[1]);
      const long long from = std::stoll(w[2]), to = std::stoll(w[3]);
      // Only a walk that reached its end (not a run of busy answers) must
      // have met every record.
      const bool complete = lastCode[walk] == "1";
      if (!complete) continue;
      ++tally->completeWalks;
      const std::set<std::string> seen(walked[walk].begin(), walked[walk].end());
      for (const auto &[key, versions] : history) {
        for (const Version &v : versions) {
          if (!v.HeldThroughout(from, to)) continue;
          if (w[4] == "M" && v.value != w[5]) continue;
          if (seen.count(key) == 0) fail(&tally->missed, "walk missed " + key + " " + v.value, w);
        }
      }
      continue;
    }
    ASSERT_EQ(12u, w.size()) << which;
    ++tally->answers;
    const char op = w[0][0];
    const long walk = std::stol(w[1]);
    const long long t0 = std::stoll(w[2]), t1 = std::stoll(w[3]);
    const std::string &rc = w[4];
    if (walk != 0) lastCode[walk] = rc;
    if (rc == "19") {
      ++tally->busy;
      continue;
    }
    if (rc != "0" && rc != "1") {
      fail(&tally->badCodes, "code " + rc, w);
      continue;
    }
    if (rc == "1") {
      // A find that found nothing: no version of the key was there the
      // whole time of the call.
      auto it = op == 'F' ? history.find(w[5]) : history.end();
      if (it != history.end()) {
        for (const Version &v : it->second) {
          if (v.HeldThroughout(t0, t1)) fail(&tally->missed, "find missed a record", w);
        }
      }
      continue;
    }
    ++tally->records;
    const std::string &primary = w[6], &found = w[7], &value = w[10];
    const int writer = std::stoi(w[8]);
    const long long seq = std::stoll(w[9]);
    bool right = w[11] == "1";
    const Version *version = nullptr;
    auto it = history.find(primary);
    if (it != history.end()) {
      for (const Version &v : it->second) {
        if (v.writer == writer && v.seq == seq) version = &v;
      }
    }
    right = right && version != nullptr && version->value == value && version->PossiblyAt(t0, t1);
    if (op == 'S' || op == 'M') {
      right = right && found == value && value == w[5];
    } else {
      right = right && found == primary && (op != 'F' || primary == w[5]);
    }
    if (!right) fail(&tally->wrong, "wrong record", w);
    if (walk != 0) {
      auto last = lastKey.find(walk);
      if (last != lastKey.end()) {
        const bool ahead = op == 'B' ? primary < last->second : primary > last->second;
        if (!ahead) fail(&tally->backward, "step not beyond " + last->second, w);
      }
      lastKey[walk] = primary;
      walked[walk].push_back(primary);
    }
  }
}

TEST(SharingAnswers, EveryReaderAnswerMatchesWhatTheWritersDid) {
  kortest::TempDir dir;
  const std::string name = dir.File("set");
  {
    Str n(name), d("X12$,$");
    int16_t keyLength = 20, groupSize = 1024, initial = 2, options = 0;
    ASSERT_EQ(KOR_OK, KorCreate(&n, &keyLength, &groupSize, &initial, &options, &d));
  }
  // A short ladder, so that the writers change the dataset often.
  const std::string ini = dir.File("korbase.ini");
  kortest::WriteFileBytes(ini, "[Options]\nLockTreeDepth=1\nMinDelay=1\n");
  const std::string ms = std::to_string(Setting("KORBASE_ANSWERS_MS", 3000));
  const int WRITERS = static_cast<int>(Setting("KORBASE_ANSWERS_WRITERS", 3));

  std::vector<pid_t> pids;
  std::vector<std::string> writerOut, readerOut, readerName;
  for (int w = 0; w < WRITERS; ++w) {
    writerOut.push_back(dir.File("writer" + std::to_string(w)));
    pids.push_back(Start({"writer", name, writerOut.back(), std::to_string(w), std::to_string(WRITERS), ms,
                          std::to_string(100 + w)},
                         ini));
  }
  const std::vector<int> readerModes = {MODE_SHARED_UPDATE, MODE_SHARED_UPDATE, MODE_SHARED_UPDATE,
                                        MODE_SHARED_READ};
  for (size_t r = 0; r < readerModes.size(); ++r) {
    readerOut.push_back(dir.File("reader" + std::to_string(r)));
    readerName.push_back("reader " + std::to_string(r) + " (mode " + std::to_string(readerModes[r]) + ")");
    pids.push_back(Start({"reader", name, readerOut.back(), std::to_string(readerModes[r]), ms,
                          std::to_string(200 + r)},
                         ini));
  }
  for (pid_t pid : pids) EXPECT_EQ(0, Wait(pid));

  History history;
  int changes = 0;
  for (const std::string &out : writerOut) ReadWriter(Lines(out), &history, &changes);
  Tally tally;
  for (size_t r = 0; r < readerOut.size(); ++r) {
    const auto lines = Lines(readerOut[r]);
    CheckReader(readerName[r], lines, history, &tally);
  }
  EXPECT_EQ(0, tally.wrong);
  EXPECT_EQ(0, tally.backward);
  EXPECT_EQ(0, tally.badCodes);
  EXPECT_EQ(0, tally.missed);
  EXPECT_GT(changes, 100);
  EXPECT_GT(tally.completeWalks, 10);
  std::printf("[ figures  ] %d changes by %d writers; %ld answers (%ld records, %ld busy) to %zu readers, %ld walks "
              "(%ld to the end); %ld wrong records, %ld backward steps, %ld other codes, %ld records missed\n",
              changes, WRITERS, tally.answers, tally.records, tally.busy, readerOut.size(), tally.walks,
              tally.completeWalks, tally.wrong, tally.backward, tally.badCodes, tally.missed);
}

}  // namespace

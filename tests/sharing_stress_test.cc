// Several writer processes and several walking readers on one dataset at
// once, with groups small enough that splits and removals race with every
// walk. Each writer owns its keys, so the last operation it reports on a
// key says what the dataset must hold for it at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

constexpr int WRITERS = 4;
constexpr int KEYS_PER_WRITER = 30;
constexpr int OPS_PER_WRITER = 400;
// Readers walk until the writers are done, but never more than this.
constexpr int MAX_WALKS_PER_READER = 400;

// The bounded figures of one run, printed at its end.
struct Figures {
  int processes = 0;
  int puts = 0, deletes = 0, gets = 0, dictWrites = 0, notes = 0;
  int walks = 0, moves = 0;
  long walkedRecords = 0, busySteps = 0;
};

// What the dataset must hold, built from the writers' own reports.
struct Model {
  std::map<std::string, std::string> records;  // key -> bytes
  std::map<std::string, std::string> dictionary;
  std::map<std::string, std::string> notes;
};

std::string WriterKey(int w, int k) {
  char key[16];
  std::snprintf(key, sizeof key, "w%dk%02d", w, k);
  return key;
}

// A record length: none, short, one entry, or several groups.
uint32_t Length(std::mt19937 &random) {
  int kind = std::uniform_int_distribution<int>(0, 99)(random);
  if (kind < 5) return 0;
  if (kind < 30) return std::uniform_int_distribution<uint32_t>(1, 60)(random);
  if (kind < 70) return std::uniform_int_distribution<uint32_t>(61, 480)(random);
  return std::uniform_int_distribution<uint32_t>(481, 3000)(random);
}

// With gets, each writer also reads its own records back (the strict run;
// see ReaderAnomalies).
std::vector<std::string> WriterScript(int w, bool gets) {
  std::mt19937 random(1000 + w);
  std::vector<std::string> script = {w % 2 == 0 ? "open 3 4" : "open 3"};
  for (int op = 0; op < OPS_PER_WRITER; ++op) {
    const std::string key = WriterKey(w, std::uniform_int_distribution<int>(0, KEYS_PER_WRITER - 1)(random));
    const int kind = std::uniform_int_distribution<int>(0, 99)(random);
    const uint32_t seed = static_cast<uint32_t>(w * 100000 + op);
    if (kind < 60) {
      script.push_back("put " + key + " " + std::to_string(Length(random)) + " " + std::to_string(seed));
    } else if (kind < 85) {
      script.push_back("delete " + key);
    } else if (kind < 93) {
      if (gets) script.push_back("get " + key);
    } else if (kind < 97) {
      script.push_back("dict w" + std::to_string(w) + "d" + std::to_string(op % 7) + " text" + std::to_string(seed));
    } else {
      script.push_back("note w" + std::to_string(w) + " n" + std::to_string(seed));
    }
  }
  script.push_back("close");
  return script;
}

std::vector<std::string> ReaderScript(const std::string &done, int mode, const std::string &form, bool moves) {
  return {"open " + std::to_string(mode) + (moves ? " 8" : ""),
          "walks " + done + " " + std::to_string(MAX_WALKS_PER_READER) + " 0 " + form + (moves ? " 40" : ""),
          "close"};
}

std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Replays one writer's report against the model; every answer must be the
// one the model predicts, given that no other process touches its keys.
void Replay(int w, const std::vector<std::string> &script, const std::vector<std::string> &lines, Model *model,
            Figures *figures) {
  ASSERT_EQ(script.size(), lines.size()) << "writer " << w << " stopped early";
  for (size_t i = 0; i < script.size(); ++i) {
    const std::vector<std::string> op = Words(script[i]);
    const std::vector<std::string> got = Words(lines[i]);
    SCOPED_TRACE("writer " + std::to_string(w) + ": " + script[i] + " -> " + lines[i]);
    ASSERT_FALSE(got.empty());
    if (op[0] == "open" || op[0] == "close") {
      EXPECT_EQ("0", got[1]);
    } else if (op[0] == "put") {
      ++figures->puts;
      EXPECT_EQ("0", got[2]);
      model->records[op[1]] = Pattern(op[1], static_cast<uint32_t>(std::stoul(op[2])),
                                      static_cast<uint32_t>(std::stoul(op[3])));
    } else if (op[0] == "delete") {
      ++figures->deletes;
      const bool there = model->records.erase(op[1]) == 1;
      EXPECT_EQ(there ? "0" : "1", got[2]);
    } else if (op[0] == "get") {
      ++figures->gets;
      auto it = model->records.find(op[1]);
      if (it == model->records.end()) {
        EXPECT_EQ("1", got[2]);
      } else if (it->second.empty()) {
        EXPECT_EQ(std::to_string(kor::ERR_EMPTY_PACKED_RECORD), got[2]);
      } else if (got.size() != 6) {
        ADD_FAILURE() << "a get of a stored record answered " << (got.size() > 2 ? got[2] : "nothing");
      } else {
        EXPECT_EQ("0", got[2]);
        EXPECT_EQ(std::to_string(it->second.size()), got[3]);
        EXPECT_EQ(std::to_string(shareagent::Fnv(it->second)), got[4]);
      }
    } else if (op[0] == "dict") {
      ++figures->dictWrites;
      EXPECT_EQ("0", got[2]);
      model->dictionary[op[1]] = op[2];
    } else if (op[0] == "note") {
      ++figures->notes;
      EXPECT_EQ("0", got[2]);
      model->notes[op[1]] = op[2];
    }
  }
}

// What a reader's walks met. A walk must go in ascending order, meet only
// whole versions of records and go on to the end of the data. Readers take
// no map lock for their steps; a writer publishes its change in the map
// file before it puts any group on disk, and a reader that sees the counters
// move after a group read re-reads under the map lock and finds its place
// again by key. A walk that trusted a change half done could stop with the
// code of what it met (a sequence error, a broken segment chain, a slot that
// a shrink had just cut off), return a key twice, or join pieces of two
// versions of a record; a writer's own read of a record it stored could miss
// it the same way. The lenient run counts what the walks met and prints it,
// and its writers do not read; the strict run expects nothing of the kind
// and has its writers read their records back.
struct ReaderAnomalies {
  int cutShort = 0, disorder = 0, mixed = 0;
};

void CheckReader(const std::string &which, const std::vector<std::string> &lines, bool strict, Figures *figures,
                 ReaderAnomalies *anomalies) {
  int walks = 0;
  for (const std::string &line : lines) {
    SCOPED_TRACE(which + ": " + line);
    const std::vector<std::string> words = Words(line);
    if (words[0] == "walk") {
      ++walks;
      figures->walkedRecords += std::stol(words[1].substr(6));
      figures->busySteps += std::stol(words[4].substr(5));
      const bool cut = words[2] != "end=1", disordered = words[3] != "order=ok", mixed = words[5] != "mixed=0";
      anomalies->cutShort += cut;
      anomalies->disorder += disordered;
      anomalies->mixed += mixed;
      if (strict) {
        EXPECT_FALSE(cut);
        EXPECT_FALSE(disordered);
        EXPECT_FALSE(mixed);
      } else if (cut || disordered || mixed) {
        std::printf("[ reader   ] %s: %s\n", which.c_str(), line.c_str());
      }
    } else if (words[0] == "movptr") {
      ++figures->moves;
      // A move from wherever the walk left the key: to the end of the keys
      // is as good as the whole count.
      EXPECT_TRUE(words[1] == "0" || words[1] == "1");
    } else {
      EXPECT_EQ("0", words[1]);
    }
  }
  EXPECT_GE(walks, 1);
  figures->walks += walks;
}

void RunStress(bool strictReaders) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 2));
  const auto start = std::chrono::steady_clock::now();

  const std::string done = ds.dir.File("writers-done");
  std::vector<std::vector<std::string>> writerScripts;
  std::vector<Agent> writers, readers;
  const std::vector<std::pair<std::string, std::vector<std::string>>> readerScripts = {
      {"reader mode 2 keys", ReaderScript(done, MODE_SHARED_READ, "keys", false)},
      {"reader mode 2 packed", ReaderScript(done, MODE_SHARED_READ, "packed", false)},
      {"reader mode 3 packed", ReaderScript(done, MODE_SHARED_UPDATE, "packed", true)},
  };
  for (int w = 0; w < WRITERS; ++w) {
    writerScripts.push_back(WriterScript(w, strictReaders));
    writers.push_back(sharetest::StartAgent(ds.dir, ds.name, writerScripts.back()));
  }
  for (const auto &[which, script] : readerScripts) readers.push_back(sharetest::StartAgent(ds.dir, ds.name, script));

  Figures figures;
  ReaderAnomalies anomalies;
  figures.processes = WRITERS + static_cast<int>(readers.size());
  Model model;
  for (int w = 0; w < WRITERS; ++w) {
    EXPECT_EQ(0, sharetest::WaitAgent(&writers[w]));
    Replay(w, writerScripts[w], sharetest::Lines(writers[w]), &model, &figures);
  }
  kortest::WriteFileBytes(done, "done");
  for (size_t r = 0; r < readers.size(); ++r) {
    EXPECT_EQ(0, sharetest::WaitAgent(&readers[r]));
    CheckReader(readerScripts[r].first, sharetest::Lines(readers[r]), strictReaders, &figures, &anomalies);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The files, read without the library: every invariant of the groups,
  // and exactly the records the writers left, byte for byte.
  std::map<std::string, std::string> records;
  EXPECT_EQ("", sharetest::CheckClosedDataset(ds.name, &records));
  EXPECT_EQ(model.records.size(), records.size());
  EXPECT_TRUE(model.records == records) << "records lost, duplicated or holding other bytes";

  const kor::MapHeader header = sharetest::DiskHeader(ds.name);
  int16_t code = -1;
  EXPECT_EQ(sharetest::CleanReport(header.groupCount, header.groupCount + header.spareGroups),
            sharetest::Validate(ds.name, &code));
  EXPECT_EQ(KOR_OK, code);
  EXPECT_EQ(model.records.size(), header.userRecordCount);

  // The dictionary and the notes, through the library.
  ASSERT_EQ(KOR_OK, ds.Open(MODE_READ));
  for (const auto &[name, text] : model.dictionary) {
    kortest::Str n(name), t;
    int16_t find = 0;
    EXPECT_EQ(KOR_OK, KorReadDict(&ds.handle, &n, &t, &find)) << name;
    EXPECT_EQ(text, t.bytes()) << name;
  }
  for (const auto &[name, text] : model.notes) {
    kortest::Str n(name), t;
    EXPECT_EQ(KOR_OK, KorReadNote(&ds.handle, &n, &t)) << name;
    EXPECT_EQ(text, t.bytes()) << name;
  }

  std::printf(
      "[ figures  ] %d processes (%d writers, %zu readers); %d puts, %d deletes, %d gets, %d dictionary and %d "
      "note writes; %d walks over %ld records (%ld steps answered busy), %d moves; %u groups after %u splits and "
      "removals; %.1f s\n",
      figures.processes, WRITERS, readers.size(), figures.puts, figures.deletes, figures.gets, figures.dictWrites,
      figures.notes, figures.walks, figures.walkedRecords, figures.busySteps, figures.moves, header.groupCount,
      header.reorgCount, seconds);
  std::printf("[ figures  ] walks that met a change in flight: %d cut short, %d out of order, %d with a record of "
              "no version\n",
              anomalies.cutShort, anomalies.disorder, anomalies.mixed);
}

TEST(SharingStress, WritersAndWalkersTogetherLoseNothingAndBreakNothing) { RunStress(false); }

// Readers never meet a writer's change in flight (see ReaderAnomalies).
TEST(SharingStress, EveryWalkSeesOnlyWholeRecordsInAscendingOrderToTheEnd) { RunStress(true); }

}  // namespace

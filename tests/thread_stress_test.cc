// Many threads of one process at once, each with handles of its own: on
// datasets of their own, together on one dataset in the shared modes, and
// beside a validation and a rebuild. Every answer is checked against what
// the thread itself did, and the files are checked at the end.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include "sharing_fixture.h"
#include "thread_support.h"

namespace {

using kortest::TempDir;
using shareagent::Pattern;
using shareagent::SeedOf;
using threadtest::Handle;
using threadtest::RunThreads;

std::string Key(const char *form, int a, int b) {
  char key[24];
  std::snprintf(key, sizeof key, form, a, b);
  return key;
}

// Every record's bytes name their own length and seed, and are at least
// the eight bytes that carry them, so a reader can tell a whole version.
uint32_t Length(std::mt19937 &random) {
  int kind = std::uniform_int_distribution<int>(0, 9)(random);
  if (kind < 6) return std::uniform_int_distribution<uint32_t>(8, 120)(random);
  if (kind < 9) return std::uniform_int_distribution<uint32_t>(121, 900)(random);
  return std::uniform_int_distribution<uint32_t>(901, 2500)(random);
}

// Each thread creates its own dataset, then opens it, writes a record,
// reads it back and closes it, round after round, in the exclusive and the
// shared update mode by turns; every so often it checks all it wrote,
// kills the dataset and makes it anew. The failure this guards against is
// a handle of one thread lost or taken over by another's open or close.
TEST(ThreadsOnTheirOwnDatasets, CreateWriteReadAndKillForThousandsOfRounds) {
  constexpr int THREADS = 8;
#ifdef __SANITIZE_THREAD__
  constexpr int ROUNDS = 750;  // ThreadSanitizer makes each round some ten times slower
#else
  constexpr int ROUNDS = 2000;
#endif
  constexpr int ROUNDS_PER_DATASET = 250;
  TempDir dir;
  std::atomic<int> failures{0};
  RunThreads(THREADS, [&](int t) {
    // Names with an extension of their own and names without, so that
    // threads derive different file names at the same moments.
    const std::string name = dir.File(Key(t % 2 == 0 ? "own%d.set" : "own%d", t, 0));
    std::mt19937 random(77 + t);
    std::map<std::string, std::string> written;
    auto fail = [&](const std::string &what, int round, int code) {
      if (failures.fetch_add(1) < 20) {
        ADD_FAILURE() << "thread " << t << " round " << round << ": " << what << " gave " << code;
      }
    };
    for (int round = 0; round < ROUNDS && failures.load() == 0; ++round) {
      if (round % ROUNDS_PER_DATASET == 0) {
        if (round > 0 && threadtest::Kill(name) != KOR_OK) fail("kill", round, -1);
        written.clear();
        if (int16_t c = threadtest::Create(name); c != KOR_OK) fail("create", round, c);
      }
      Handle h;
      const int16_t mode = round % 2 == 0 ? MODE_EXCLUSIVE : MODE_SHARED_UPDATE;
      if (int16_t c = h.Open(name, mode); c != KOR_OK) {
        fail("open", round, c);
        continue;
      }
      const std::string key = Key("t%dr%05d", t, round);
      const std::string bytes = Pattern(key, Length(random), static_cast<uint32_t>(round));
      if (int16_t c = h.Put(key, bytes); c != KOR_OK) fail("put", round, c);
      written[key] = bytes;
      Handle::Read r = h.Find(key);
      if (r.code != KOR_OK || r.record != bytes) fail("get of " + key, round, r.code);
      if (round % ROUNDS_PER_DATASET == ROUNDS_PER_DATASET - 1) {
        // The whole dataset in key order: exactly what this thread wrote.
        std::map<std::string, std::string> seen;
        int16_t code = h.Bof();
        while (code == KOR_OK) {
          Handle::Read step = h.Get(GET_NEXT);
          code = step.code;
          if (code == KOR_OK) seen[step.found] = step.record;
        }
        if (code != KOR_NOT_FOUND || seen != written) fail("walk", round, code);
      }
      if (int16_t c = h.Close(); c != KOR_OK) fail("close", round, c);
    }
    if (threadtest::Kill(name) != KOR_OK) fail("last kill", ROUNDS, -1);
  });
  EXPECT_EQ(0, failures.load());
}

// Four writers, each with its own mode-3 handle on one dataset and its own
// keys, make random changes while two walkers, each with its own handle,
// walk the dataset from the first key to the end. Groups are small, so
// splits and removals race with every walk. Each writer knows what its
// keys must hold; at the end the files hold exactly that, and a validation
// finds nothing.
TEST(ThreadsOnOneDataset, WritersAndWalkersWithTheirOwnHandles) {
  constexpr int WRITERS = 4;
  constexpr int WALKERS = 2;
  constexpr int KEYS_PER_WRITER = 40;
  constexpr int OPS_PER_WRITER = 300;
  constexpr int MAX_WALKS = 200;
  sharetest::SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));

  std::vector<std::map<std::string, std::string>> models(WRITERS);
  std::atomic<int> writersLeft{WRITERS};
  std::atomic<int> failures{0};
  std::atomic<long> walks{0}, walked{0};
  std::mutex report;
  auto fail = [&](const std::string &what) {
    if (failures.fetch_add(1) < 20) {
      std::lock_guard<std::mutex> hold(report);
      ADD_FAILURE() << what;
    }
  };

  RunThreads(WRITERS + WALKERS, [&](int t) {
    Handle h;
    if (t < WRITERS) {
      const int16_t cache = t % 2 == 0 ? 4 : 0;
      if (int16_t c = h.Open(ds.name, MODE_SHARED_UPDATE, cache); c != KOR_OK) {
        fail("writer open gave " + std::to_string(c));
        writersLeft.fetch_sub(1);
        return;
      }
      std::mt19937 random(500 + t);
      std::map<std::string, std::string> &model = models[t];
      for (int op = 0; op < OPS_PER_WRITER; ++op) {
        const std::string key =
            Key("w%dk%03d", t, std::uniform_int_distribution<int>(0, KEYS_PER_WRITER - 1)(random));
        if (std::uniform_int_distribution<int>(0, 99)(random) < 65) {
          const std::string bytes = Pattern(key, Length(random), static_cast<uint32_t>(t * 10000 + op));
          if (int16_t c = h.Put(key, bytes); c != KOR_OK) {
            fail("put " + key + " gave " + std::to_string(c));
          } else {
            model[key] = bytes;
          }
        } else {
          const bool there = model.erase(key) == 1;
          int16_t c = h.Delete(key);
          if (c != (there ? KOR_OK : KOR_NOT_FOUND)) fail("delete " + key + " gave " + std::to_string(c));
        }
      }
      if (int16_t c = h.Close(); c != KOR_OK) fail("writer close gave " + std::to_string(c));
      writersLeft.fetch_sub(1);
      return;
    }
    const int16_t mode = t % 2 == 0 ? MODE_SHARED_READ : MODE_SHARED_UPDATE;
    if (int16_t c = h.Open(ds.name, mode, 8); c != KOR_OK) {
      fail("walker open gave " + std::to_string(c));
      return;
    }
    // Walks go on while the writers work (and once after), never past
    // MAX_WALKS. A step that answers KOR_BUSY met another writer's change
    // and is taken again, as between processes.
    for (int w = 0; w < MAX_WALKS; ++w) {
      const bool last = writersLeft.load() == 0;
      int16_t code = h.Bof();
      std::string previous;
      long busyRun = 0;
      while (code == KOR_OK) {
        Handle::Read r = h.Get(GET_NEXT);
        if (r.code == KOR_BUSY && ++busyRun < 1000) continue;
        busyRun = 0;
        code = r.code;
        if (code != KOR_OK) break;
        if (!previous.empty() && previous >= r.found) fail("walk went from " + previous + " to " + r.found);
        if (SeedOf(r.found, r.record) < 0) fail("record " + r.found + " is no whole version");
        previous = r.found;
        walked.fetch_add(1);
      }
      if (code != KOR_NOT_FOUND) fail("walk ended with " + std::to_string(code));
      walks.fetch_add(1);
      if (last) break;
    }
    if (int16_t c = h.Close(); c != KOR_OK) fail("walker close gave " + std::to_string(c));
  });
  EXPECT_EQ(0, failures.load());

  std::map<std::string, std::string> expected;
  for (const auto &model : models) expected.insert(model.begin(), model.end());
  std::map<std::string, std::string> records;
  EXPECT_EQ("", sharetest::CheckClosedDataset(ds.name, &records));
  EXPECT_EQ(expected.size(), records.size());
  EXPECT_TRUE(expected == records) << "records lost, duplicated or holding other bytes";
  const kor::MapHeader header = sharetest::DiskHeader(ds.name);
  int16_t code = -1;
  EXPECT_EQ(sharetest::CleanReport(header.groupCount, header.groupCount + header.spareGroups),
            threadtest::Validate(ds.name, &code));
  EXPECT_EQ(KOR_OK, code);
  std::printf("[ figures  ] %d writers, %d walkers: %ld walks over %ld records, %zu records left\n",
              WRITERS, WALKERS, walks.load(), walked.load(), records.size());
}

// One thread validates and rebuilds a dataset of its own, over and over,
// while four others work on theirs. The validation and the rebuild open
// their own files and use no handle of the process, so neither may see or
// disturb the others' work: every report is clean, every rebuild keeps
// every record, and the workers' datasets hold exactly what they wrote.
TEST(ThreadsBesideMaintenance, ValidationAndRebuildWhileOthersWork) {
  constexpr int WORKERS = 4;
  constexpr int WORKER_ROUNDS = 150;
  constexpr int RECORDS = 300;
  TempDir dir;
  const std::string kept = dir.File("kept");
  {
    ASSERT_EQ(KOR_OK, threadtest::Create(kept, 1024, 4));
    Handle h;
    ASSERT_EQ(KOR_OK, h.Open(kept, MODE_EXCLUSIVE));
    for (int i = 0; i < RECORDS; ++i) {
      const std::string key = Key("m%04d%c", i, 'k');
      ASSERT_EQ(KOR_OK, h.Put(key, Pattern(key, 40 + i % 200, static_cast<uint32_t>(i))));
    }
    ASSERT_EQ(KOR_OK, h.Close());
  }
  std::atomic<int> workersLeft{WORKERS};
  std::atomic<int> failures{0};
  std::atomic<int> maintenanceRounds{0};
  auto fail = [&](const std::string &what) {
    if (failures.fetch_add(1) < 20) ADD_FAILURE() << what;
  };
  RunThreads(WORKERS + 1, [&](int t) {
    if (t == WORKERS) {
      // At least a few rounds, and on until the workers are done.
      for (int round = 0; round < 3 || (workersLeft.load() > 0 && round < 200); ++round) {
        int16_t code = -1;
        std::string report = threadtest::Validate(kept, &code);
        if (code != KOR_OK || report.rfind("-EOF-,Groups Expected", 0) != 0) {
          fail("validation gave " + std::to_string(code) + ": " + report);
        }
        int16_t mode = round % 3 == 2 ? 1 : 0;  // sometimes without a first-key file
        if (int16_t c = threadtest::Fix(kept, mode); c != KOR_OK) fail("rebuild gave " + std::to_string(c));
        Handle h;
        if (int16_t c = h.Open(kept, MODE_READ); c != KOR_OK) {
          fail("open after the rebuild gave " + std::to_string(c));
          continue;
        }
        int count = 0;
        int16_t step = h.Bof();
        while (step == KOR_OK) {
          Handle::Read r = h.Get(GET_NEXT);
          step = r.code;
          if (step == KOR_OK && SeedOf(r.found, r.record) < 0) fail("rebuilt record " + r.found + " differs");
          if (step == KOR_OK) ++count;
        }
        if (count != RECORDS) fail("the rebuilt dataset holds " + std::to_string(count) + " records");
        maintenanceRounds.fetch_add(1);
      }
      return;
    }
    const std::string name = dir.File(Key("work%d", t, 0));
    if (int16_t c = threadtest::Create(name, 1024, 1); c != KOR_OK) fail("create gave " + std::to_string(c));
    std::mt19937 random(900 + t);
    std::map<std::string, std::string> model;
    for (int round = 0; round < WORKER_ROUNDS; ++round) {
      Handle h;
      if (int16_t c = h.Open(name, round % 2 == 0 ? MODE_EXCLUSIVE : MODE_SHARED_UPDATE); c != KOR_OK) {
        fail("worker open gave " + std::to_string(c));
        continue;
      }
      for (int op = 0; op < 4; ++op) {
        const std::string key = Key("k%02d%c", std::uniform_int_distribution<int>(0, 30)(random), 'x');
        if (op % 4 == 3) {
          const bool there = model.erase(key) == 1;
          if (h.Delete(key) != (there ? KOR_OK : KOR_NOT_FOUND)) fail("worker delete of " + key);
        } else {
          const std::string bytes = Pattern(key, Length(random), static_cast<uint32_t>(round * 4 + op));
          if (h.Put(key, bytes) != KOR_OK) fail("worker put of " + key);
          model[key] = bytes;
        }
      }
      if (h.Close() != KOR_OK) fail("worker close");
    }
    std::map<std::string, std::string> records;
    std::string problem = sharetest::CheckClosedDataset(name, &records);
    if (!problem.empty() || records != model) fail("worker dataset " + name + ": " + problem);
    int16_t code = -1;
    std::string report = threadtest::Validate(name, &code);
    if (code != KOR_OK || report.rfind("-EOF-,Groups Expected", 0) != 0) fail("worker validation: " + report);
    workersLeft.fetch_sub(1);
  });
  EXPECT_EQ(0, failures.load());
  EXPECT_GE(maintenanceRounds.load(), 3);
}

}  // namespace

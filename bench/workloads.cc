// The workloads. Every timed operation checks what the store handed back
// (the right key, the right record bytes), and every timed load, change or
// deletion is checked afterwards by a full scan outside the timing, so that
// no figure comes from a store that did less work than the others.
#include <fcntl.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "bench.h"

namespace kbench {
namespace {

// ---- Operation counts ------------------------------------------------------
uint64_t PointOps(uint64_t n) { return std::min<uint64_t>(n, 100000); }
// One range scan for each hundred point operations, but at least one: n = 50 gives 50 / 100 = 0,
// raised to 1, and n = 1000000 gives 100000 / 100 = 1000.
uint64_t RangeOps(uint64_t n) { return std::max<uint64_t>(1, PointOps(n) / 100); }
// A tenth of the size, held between 100 and 20000: 500 gives 100, 50000 gives 5000, 1000000 gives
// 20000. For a small n the result can exceed n itself, which is fine because the long records have
// a keyspace of their own.
uint64_t BigCount(uint64_t n) { return std::max<uint64_t>(100, std::min<uint64_t>(n / 10, 20000)); }
// The count for each worker, not for the processes together: with n = 100000 four workers do 4 *
// 10000 operations.
uint64_t WorkerOps(uint64_t n) { return std::max<uint64_t>(100, std::min<uint64_t>(n / 10, 20000)); }
constexpr uint64_t RANGE_LENGTH = 100;

// ---- A phase and its figures -----------------------------------------------
// A timed phase. The harness's own checking of what a store returned is
// kept out of the store's time: Check() stops the clock and Resume() starts
// it again, and End() takes only the time between.
struct Phase {
  double started = 0;
  CallCounts callsAtStart;
  double excluded = 0;   // seconds spent checking
  double pausedAt = 0;
  void Check() { pausedAt = Now(); }
  // Needs a Check() before it, since it adds the time since pausedAt. A failure between the two
  // returns from the phase without End(), so no half-counted time is recorded.
  void Resume() { excluded += Now() - pausedAt; }
};

// One workload's results over the repeats: seconds gains an entry for each finished run, while
// operations and calls hold those of the latest one. A note that is not empty marks the workload
// as failed.
struct Figures {
  std::vector<double> seconds;
  uint64_t operations = 0;
  CallCounts calls;
  std::string note;
};

// Fills started and callsAtStart by position, so these two must stay the first fields of Phase.
Phase Begin() { return Phase{Now(), CallsSoFar()}; }

// Subtracts field by field; a has to be the later reading. The values are placed by position and
// must follow the field order of CallCounts.
CallCounts Minus(const CallCounts &a, const CallCounts &b) {
  return CallCounts{a.reads - b.reads,   a.writes - b.writes,         a.locks - b.locks,
                    a.other - b.other,   a.bytesRead - b.bytesRead, a.bytesWritten - b.bytesWritten};
}

void End(const Phase &phase, uint64_t operations, Figures &f) {
  // Started at 10.0, ended at 14.0 with 1.5 spent checking, a phase counts as 2.5 seconds.
  f.seconds.push_back(Now() - phase.started - phase.excluded);
  f.operations = operations;
  f.calls = Minus(CallsSoFar(), phase.callsAtStart);
}

// One store at work in its own folder. store is null while nothing is open, and the closing and
// reopening functions rely on that.
struct Run {
  const StoreKind *kind;
  Keyspace space;
  std::string folder;
  Store *store = nullptr;
  std::string error;  // the first failure; the run stops there
};

Run MakeRun(const StoreKind *kind, Keyspace space, std::string folder) {
  Run run;
  run.kind = kind;
  run.space = space;
  run.folder = std::move(folder);
  return run;
}

// Keeps the first message, because what fails later, such as the close, is often a consequence.
// Returns false so that it can end a chain of conditions.
bool Failed(Run &run, const std::string &what) {
  if (run.error.empty()) run.error = what;
  return false;
}

// Needs an open store, as the text comes from the store itself. Failures to create or open go
// through Failed with the text handed back in error.
bool StoreFailed(Run &run, const char *what) {
  return Failed(run, std::string(what) + ": " + run.kind->lastError(run.store));
}

bool Create(Run &run, bool shared) {
  std::string error;
  run.store = run.kind->create(run.folder, run.space, shared, error);
  return run.store != nullptr || Failed(run, "create: " + error);
}

// Puts a fresh instance of the store in front of the check that follows, so that the check reads
// what was left in the files and not what the old instance held in memory. With no store open it
// simply opens one. After a failed close the handle is dropped, so CloseStore does not close it a
// second time.
bool Reopen(Run &run, bool shared) {
  std::string error;
  if (run.store != nullptr && !run.kind->close(run.store, error)) {
    run.store = nullptr;
    return Failed(run, "close: " + error);
  }
  run.store = run.kind->open(run.folder, run.space, shared, error);
  return run.store != nullptr || Failed(run, "open: " + error);
}

void CloseStore(Run &run) {
  std::string error;
  if (run.store != nullptr && !run.kind->close(run.store, error)) Failed(run, "close: " + error);
  // Dropped whether or not the close worked, which makes a second call harmless.
  run.store = nullptr;
}

// ---- Checks ------------------------------------------------------------------
// What a full scan must show: record i present at versions[i], absent where
// versions[i] is ABSENT.
constexpr uint8_t ABSENT = 0xFF;

// What a scan's check carries from one visit to the next. A visitor can only stop the scan by
// returning false, so the reason is left in problem, and an empty problem means that the records
// seen so far were right.
struct ScanCheck {
  const Keyspace *space;
  const std::vector<uint8_t> *versions;  // nullptr: every record, version 0
  uint64_t next = 0;                     // the lowest record not yet passed
  uint64_t seen = 0;
  bool ordered = true;  // consecutive records from the first one (range scans)
  std::string problem;
};

// Keeps pointers, not copies: space and versions must outlive the check.
ScanCheck MakeCheck(const Keyspace &space, const std::vector<uint8_t> *versions, uint64_t first) {
  ScanCheck check;
  check.space = &space;
  check.versions = versions;
  check.next = first;
  return check;
}

bool Expected(const ScanCheck &c, uint64_t i) {
  return c.versions == nullptr || (*c.versions)[i] != ABSENT;
}

// With versions {0, ABSENT, 0}, record 0 moves next to 1; when key 2 arrives, next steps over the
// absent 1 and both agree on 2. Had the store returned key 1, it would match next but fail
// Expected, and the scan would stop there.
bool VisitChecked(void *context, const char *key, size_t keyLength, const uint8_t *record,
                  size_t length) {
  auto *c = static_cast<ScanCheck *>(context);
  uint64_t i = KeyNumber(key, keyLength);
  // Comes first because i is used below as an index into versions.
  if (i == UINT64_MAX || i >= c->space->count) {
    c->problem = "a key that was never stored: " + std::string(key, keyLength);
    return false;
  }
  // Steps over absent records only. An expected record that the scan left out holds next back, so
  // the comparison below reports it.
  if (c->ordered) {
    while (c->next < i && !Expected(*c, c->next)) ++c->next;
  }
  if (i != c->next || !Expected(*c, i)) {
    char text[96];
    std::snprintf(text, sizeof text, "record %" PRIu64 " where %" PRIu64 " belongs", i, c->next);
    c->problem = text;
    return false;
  }
  uint32_t version = c->versions == nullptr ? 0 : (*c->versions)[i];
  if (!RecordMatches(*c->space, i, version, record, length)) {
    c->problem = "wrong bytes for record " + std::to_string(i);
    return false;
  }
  ++c->next;
  ++c->seen;
  return true;
}

// A timed scan notes what each visit handed over (the key's number, the
// record's length and a hash of its bytes) and leaves the checking itself,
// which makes the records again to compare them, until the clock has
// stopped: building a record costs more than a store's step, and would
// otherwise be most of every store's scan time.
struct Sighting {
  uint64_t number;  // UINT64_MAX: a key that was never stored
  uint64_t hash;
  size_t length;
};

// Mixes in eight bytes at a time, then the last 0 to 7 padded with zeros: 20 bytes are two words
// and a tail of 4. The length is part of the starting value, so that inputs differing only in zero
// bytes at the end start from different values. It runs inside the timing, so it has to stay
// cheap.
uint64_t HashBytes(const uint8_t *bytes, size_t length) {
  uint64_t h = 0x243F6A8885A308D3ULL ^ length;
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    // Copied and not read through a cast pointer, since a store may hand over bytes at an address
    // not aligned for a 64-bit word.
    std::memcpy(&word, bytes + at, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  if (length > at) std::memcpy(&tail, bytes + at, length - at);
  h = (h ^ tail) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

struct ScanNotes {
  std::vector<Sighting> seen;  // reserved before the clock starts
  std::string strangeKey;      // the first key that was never stored
};

// Runs while the clock does, so it judges nothing and returns true, which lets the scan go on to
// its end or limit. The callers reserve one entry more than they expect, so that even one surplus
// record does not make the vector grow during the timing.
bool VisitNoted(void *context, const char *key, size_t keyLength, const uint8_t *record, size_t length) {
  auto *notes = static_cast<ScanNotes *>(context);
  const uint64_t i = KeyNumber(key, keyLength);
  // The number UINT64_MAX cannot say which key it was, so the text of the first such key is kept
  // for the message.
  if (i == UINT64_MAX && notes->strangeKey.empty()) notes->strangeKey.assign(key, keyLength);
  notes->seen.push_back(Sighting{i, HashBytes(record, length), length});
  return true;
}

// The checks of VisitChecked, made on the notes of a timed scan.
void CheckNotes(const ScanNotes &notes, ScanCheck &check) {
  // Shared by the records made below, so that one buffer serves the whole check.
  std::vector<uint8_t> expected;
  for (const Sighting &s : notes.seen) {
    const uint64_t i = s.number;
    if (i == UINT64_MAX || i >= check.space->count) {
      check.problem = "a key that was never stored: " + notes.strangeKey;
      return;
    }
    if (check.ordered) {
      while (check.next < i && !Expected(check, check.next)) ++check.next;
    }
    if (i != check.next || !Expected(check, i)) {
      char text[96];
      std::snprintf(text, sizeof text, "record %" PRIu64 " where %" PRIu64 " belongs", i, check.next);
      check.problem = text;
      return;
    }
    const uint32_t version = check.versions == nullptr ? 0 : (*check.versions)[i];
    const size_t n = MakeRecord(*check.space, i, version, expected);
    // The hash stands in for the bytes, which the store's scan no longer offers at this point.
    if (n != s.length || HashBytes(expected.data(), n) != s.hash) {
      check.problem = "wrong bytes for record " + std::to_string(i);
      return;
    }
    ++check.next;
    ++check.seen;
  }
}

// A full scan outside the timing: every expected record, in order, with its
// bytes, and nothing else.
bool VerifyAll(Run &run, const std::vector<uint8_t> *versions, const char *after) {
  ScanCheck check = MakeCheck(run.space, versions, 0);
  // A null start and a limit of 0 ask for the whole data set. A visitor that stops early does not
  // make the scan itself fail, so problem is tested separately.
  if (!run.kind->scan(run.store, nullptr, 0, VisitChecked, &check)) return StoreFailed(run, "scan");
  if (!check.problem.empty()) return Failed(run, std::string("after ") + after + ": " + check.problem);
  uint64_t wanted = 0;
  // The visitor notices a gap when a later key arrives. Records missing at the very end have no
  // later key, and only the count shows them: 9 seen where 10 belong.
  for (uint64_t i = 0; i < run.space.count; ++i) wanted += Expected(check, i) ? 1 : 0;
  if (check.seen != wanted) {
    return Failed(run, std::string("after ") + after + ": " + std::to_string(check.seen) +
                           " records where " + std::to_string(wanted) + " belong");
  }
  return true;
}

// ---- Timed phases -------------------------------------------------------------
bool Load(Run &run, const std::vector<uint64_t> &order, const std::vector<uint8_t> *versions,
          Figures &f) {
  std::vector<uint8_t> record;
  char key[KEY_BYTES + 1];
  // Each record is made inside the loop (memory stays flat for long
  // records); that costs every store the same.
  Phase phase = Begin();
  for (uint64_t i : order) {
    if (versions != nullptr && (*versions)[i] == ABSENT) continue;
    MakeKey(i, false, key);
    // Loads write version 0, which is what the checks expect when they are given no versions.
    size_t length = MakeRecord(run.space, i, 0, record);
    if (!run.kind->insert(run.store, key, record.data(), length)) return StoreFailed(run, "insert");
  }
  End(phase, order.size(), f);
  return true;
}

// Expects the picked records at version 0, so it has to run before Replace touches the data set. A
// secondary read must also bring back record i itself; since the SQLite and LMDB stores answer
// with the lowest key, the value must not belong to a lower one too.
bool PointReads(Run &run, const std::vector<uint64_t> &picks, bool secondary, Figures &f) {
  Found out;
  char key[KEY_BYTES + 1];
  Phase phase = Begin();
  for (uint64_t i : picks) {
    bool found = false;
    bool ok;
    if (secondary) {
      MakeSecondary(run.space, i, key);
      // Turns ASCII capitals into small letters ('A', 65, becomes 97, 'a'), so that a value stored
      // with capitals is found only if the store ignores case.
      for (char *p = key; *p != 0; ++p) *p = static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
      ok = run.kind->getSecondary(run.store, key, out, found);
    } else {
      MakeKey(i, true, key);
      ok = run.kind->get(run.store, key, out, found);
    }
    // The clock stops before the first test, so that comparing the record is not charged to the
    // store.
    phase.Check();
    if (!ok) return StoreFailed(run, secondary ? "secondary read" : "read");
    if (!found) return Failed(run, "record " + std::to_string(i) + " not found");
    if (KeyNumber(out.key.data(), out.key.size()) != i) {
      return Failed(run, "read of " + std::to_string(i) + " returned key " + out.key);
    }
    if (!RecordMatches(run.space, i, 0, out.record.data(), out.record.size())) {
      return Failed(run, "read of " + std::to_string(i) + " returned wrong bytes");
    }
    phase.Resume();
  }
  End(phase, picks.size(), f);
  return true;
}

// Lookups of keys that were never stored, each among the stored ones: each
// must be answered "not found".
bool AbsentReads(Run &run, const std::vector<uint64_t> &picks, Figures &f) {
  Found out;
  char key[KEY_BYTES + 1];
  Phase phase = Begin();
  for (uint64_t i : picks) {
    // Starts as true, the wrong answer here, so that a store which leaves it unset is caught.
    // PointReads starts from false for the same reason.
    bool found = true;
    // The stored key's last digit becomes ':', which sorts after every
    // digit: the key lies between two stored ones.
    MakeKey(i, true, key);
    key[KEY_BYTES - 1] = ':';
    const bool ok = run.kind->get(run.store, key, out, found);
    phase.Check();
    if (!ok) return StoreFailed(run, "read of an absent key");
    if (found) return Failed(run, std::string("absent key ") + key + " found");
    phase.Resume();
  }
  End(phase, picks.size(), f);
  return true;
}

bool FullScan(Run &run, Figures &f) {
  ScanCheck check = MakeCheck(run.space, nullptr, 0);
  ScanNotes notes;
  notes.seen.reserve(run.space.count + 1);
  Phase phase = Begin();
  if (!run.kind->scan(run.store, nullptr, 0, VisitNoted, &notes)) return StoreFailed(run, "scan");
  // The phase ends before CheckNotes makes the records again. The operations are the records the
  // scan delivered; a wrong number of them is caught below.
  End(phase, notes.seen.size(), f);
  CheckNotes(notes, check);
  if (!check.problem.empty()) return Failed(run, "scan: " + check.problem);
  // CheckNotes judges the records that came; a scan that ended too soon shows only in this count.
  if (check.seen != run.space.count) return Failed(run, "scan saw " + std::to_string(check.seen));
  return true;
}

bool RangeScans(Run &run, uint64_t ranges, uint64_t seed, Figures &f) {
  std::vector<uint64_t> starts(ranges);
  // The number of starts from which a whole range fits: with 1000 records 901, from 0 to 900, and
  // the last covers 900 to 999. With 100 records or fewer the only start is 0.
  uint64_t span = run.space.count > RANGE_LENGTH ? run.space.count - RANGE_LENGTH + 1 : 1;
  std::vector<uint64_t> order = Shuffled(span, seed);
  // Goes through the shuffled starts without repeating one, and begins again if there are more
  // ranges than starts.
  for (uint64_t r = 0; r < ranges; ++r) starts[r] = order[r % span];
  char key[KEY_BYTES + 1];
  ScanNotes notes;
  notes.seen.reserve(RANGE_LENGTH + 1);
  Phase phase = Begin();
  for (uint64_t start : starts) {
    // clear() keeps the reserved memory, so the scans do not allocate while being timed.
    notes.seen.clear();
    MakeKey(start, true, key);
    if (!run.kind->scan(run.store, key, RANGE_LENGTH, VisitNoted, &notes)) {
      return StoreFailed(run, "range scan");
    }
    phase.Check();
    // Checking begins at start, so the first record returned must be that very one and not merely
    // a later one.
    ScanCheck check = MakeCheck(run.space, nullptr, start);
    CheckNotes(notes, check);
    if (!check.problem.empty()) return Failed(run, "range scan: " + check.problem);
    // A data set shorter than a range gives what it has: with 60 records and start 0, 60 are
    // wanted.
    uint64_t wanted = std::min<uint64_t>(RANGE_LENGTH, run.space.count - start);
    if (check.seen != wanted) return Failed(run, "range scan saw " + std::to_string(check.seen));
    phase.Resume();
  }
  End(phase, ranges, f);
  return true;
}

// Writes version 1 of the picked records. versions is brought up to date after the clock has
// stopped and only if all the writes succeeded; the caller hands it to VerifyAll, which then
// expects a mixture of old and new records.
bool Replace(Run &run, const std::vector<uint64_t> &picks, std::vector<uint8_t> &versions,
             Figures &f) {
  std::vector<uint8_t> record;
  char key[KEY_BYTES + 1];
  Phase phase = Begin();
  for (uint64_t i : picks) {
    MakeKey(i, true, key);
    size_t length = MakeRecord(run.space, i, 1, record);
    if (!run.kind->replace(run.store, key, record.data(), length)) return StoreFailed(run, "replace");
  }
  End(phase, picks.size(), f);
  for (uint64_t i : picks) versions[i] = 1;
  return true;
}

// order must name each stored record once: a second deletion of the same one would count as a
// failure.
bool DeleteAll(Run &run, const std::vector<uint64_t> &order, Figures &f) {
  char key[KEY_BYTES + 1];
  Phase phase = Begin();
  for (uint64_t i : order) {
    MakeKey(i, true, key);
    bool found = false;
    if (!run.kind->remove(run.store, key, found)) return StoreFailed(run, "delete");
    if (!found) return Failed(run, "delete of " + std::to_string(i) + ": not found");
  }
  End(phase, order.size(), f);
  return true;
}

// ---- Workload groups ------------------------------------------------------------
using FigureMap = std::map<std::string, Figures>;

// Clipped to the length of order, so asking for too many gives all of them. Taken from a shuffled
// order, the result is a random choice without repeats.
std::vector<uint64_t> FirstOf(const std::vector<uint64_t> &order, uint64_t count) {
  return std::vector<uint64_t>(order.begin(), order.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(count, order.size())));
}

void SequentialLoad(const Settings &settings, const StoreKind *kind, uint64_t n, int r,
                    FigureMap &figures) {
  Run run = MakeRun(kind, Keyspace{n, false}, MakeFolder(settings.folder, std::string(kind->name) + "-seq"));
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = i;
  (void)r;
  // The chain stops at the first failure, whose text is in run.error; so the result of VerifyAll
  // need not be kept.
  if (Create(run, false) && Load(run, order, nullptr, figures["load-seq"]) && Reopen(run, false)) {
    VerifyAll(run, nullptr, "ascending load");
  }
  CloseStore(run);
  if (!run.error.empty()) figures["load-seq"].note = run.error;
  RemoveTree(run.folder);
}

// Runs its stages on one data set, in an order they depend on: the reads and scans expect all n
// records at version 0, replace changes some of them, and delete empties the set. stage names the
// figure under way, so that a failure's note lands on the workload that met it.
void MainSequence(const Settings &settings, const StoreKind *kind, uint64_t n, int r,
                  FigureMap &figures) {
  Run run = MakeRun(kind, Keyspace{n, false}, MakeFolder(settings.folder, std::string(kind->name) + "-main"));
  // Depends on the repeat alone, so each store meets the same orders. Repeat 2 uses the seeds 1002
  // to 1008, one for each shuffled stage.
  uint64_t seed = 1000 + static_cast<uint64_t>(r);
  std::vector<uint8_t> versions(n, 0);
  const char *stage = "load-rand";
  bool ok = Create(run, false) && Load(run, Shuffled(n, seed), nullptr, figures[stage]) &&
            Reopen(run, false) && VerifyAll(run, nullptr, "random load");
  if (ok) {
    stage = "get";
    ok = PointReads(run, FirstOf(Shuffled(n, seed + 1), PointOps(n)), false, figures[stage]);
  }
  if (ok) {
    stage = "get-secondary";
    ok = PointReads(run, FirstOf(Shuffled(n, seed + 2), PointOps(n)), true, figures[stage]);
  }
  if (ok) {
    stage = "get-absent";
    ok = AbsentReads(run, FirstOf(Shuffled(n, seed + 6), PointOps(n)), figures[stage]);
  }
  if (ok) {
    stage = "scan";
    ok = FullScan(run, figures[stage]);
  }
  if (ok) {
    stage = "range100";
    ok = RangeScans(run, RangeOps(n), seed + 3, figures[stage]);
  }
  if (ok) {
    stage = "replace";
    // The reopening and the check belong to the stage though they are not timed: if they fail, the
    // note goes to replace.
    ok = Replace(run, FirstOf(Shuffled(n, seed + 4), PointOps(n)), versions, figures[stage]) &&
         Reopen(run, false) && VerifyAll(run, &versions, "replace");
  }
  if (ok) {
    stage = "delete";
    // From here on no record is expected, so VerifyAll wants a count of 0 and treats a key that is
    // still there as a problem.
    std::fill(versions.begin(), versions.end(), ABSENT);
    ok = DeleteAll(run, Shuffled(n, seed + 5), figures[stage]) && Reopen(run, false) &&
         VerifyAll(run, &versions, "delete");
  }
  CloseStore(run);
  if (!run.error.empty()) figures[stage].note = run.error;
  RemoveTree(run.folder);
}

void BigRecords(const Settings &settings, const StoreKind *kind, uint64_t n, int r,
                FigureMap &figures) {
  // The long records are numbered from 0 to count - 1 in a keyspace of their own, so the limits of
  // the picks are taken from count and not from n.
  uint64_t count = BigCount(n);
  Run run = MakeRun(kind, Keyspace{count, true}, MakeFolder(settings.folder, std::string(kind->name) + "-big"));
  uint64_t seed = 2000 + static_cast<uint64_t>(r);
  const char *stage = "big-load";
  bool ok = Create(run, false) && Load(run, Shuffled(count, seed), nullptr, figures[stage]) &&
            Reopen(run, false) && VerifyAll(run, nullptr, "load of long records");
  if (ok) {
    stage = "big-get";
    PointReads(run, FirstOf(Shuffled(count, seed + 1), PointOps(count)), false, figures[stage]);
  }
  CloseStore(run);
  if (!run.error.empty()) figures[stage].note = run.error;
  RemoveTree(run.folder);
}

// ---- Four processes ----------------------------------------------------------------
// The data set holds the even records 0, 2, 4, ... of a keyspace of 2n; each
// worker reads random even records and inserts odd ones of its own (spread
// over the whole key range), half and half.
struct WorkerPlan {
  uint64_t n;
  int worker;
  int workers;
  uint64_t operations;
  uint64_t seed;
};

// Deals out the odd records without the workers having to talk to each other: all shuffle the same
// numbers with the same seed, and each takes those whose remainder is its own number. Of four
// workers, worker 1 takes m = 5 and inserts record 11. The parent calls this again to learn what
// was inserted, so the same plan must give the same list.
std::vector<uint64_t> InsertsOf(const WorkerPlan &plan) {
  std::vector<uint64_t> mine;
  for (uint64_t m : Shuffled(plan.n, plan.seed)) {
    if (m % static_cast<uint64_t>(plan.workers) == static_cast<uint64_t>(plan.worker)) mine.push_back(2 * m + 1);
    // Half of the operations are inserts. The list stays shorter if the worker's share runs out: n
    // = 100 shared by four gives 25 numbers where 100 operations ask for 50.
    if (mine.size() == plan.operations / 2) break;
  }
  return mine;
}

const StoreKind *KindNamed(const Settings &settings, const std::string &name);

struct WorkerResult {
  bool ok = false;
  uint64_t operations = 0;
  CallCounts calls;
  std::string message;
};

// Reads one byte at a time, because bytes taken beyond the newline would be lost to the next call.
// At the end of the pipe an unfinished line still counts; false means that nothing came.
bool ReadLine(int fd, std::string &line) {
  line.clear();
  char c;
  while (true) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// The data set the four processes start from is loaded once per store and
// size and copied for every run: the load is not timed, and at 10^6
// records it took longer than the four processes' work.
std::string PreloadName(const StoreKind *kind, uint64_t n) {
  return std::string(kind->name) + "-procs-" + std::to_string(n) + ".loaded";
}

std::string PreloadFolder(const Settings &settings, const StoreKind *kind, uint64_t n) {
  return settings.folder + "/" + PreloadName(kind, n);
}

bool Preload(const Settings &settings, const StoreKind *kind, uint64_t n, std::string &error) {
  const std::string folder = PreloadFolder(settings, kind, n);
  // Later repeats, and the run on two processors, find the folder made by the first and end here.
  if (FolderExists(folder)) return true;
  Run run = MakeRun(kind, Keyspace{2 * n, false}, MakeFolder(settings.folder, PreloadName(kind, n) + ".part"));
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < 2 * n; i += 2) order.push_back(i);
  // Load needs somewhere to put its figures; these are dropped.
  Figures unused;
  bool ok = Create(run, true) && Load(run, order, nullptr, unused);
  // Closed before the rename, so that no open store works under the old name, and before the error
  // test, so that a failed close spoils the preload too.
  CloseStore(run);
  // Only a whole load takes the name that later runs look for.
  if (ok && run.error.empty() && rename(run.folder.c_str(), folder.c_str()) == 0) return true;
  RemoveTree(run.folder);
  // An empty error here means that the load succeeded and the rename did not.
  error = run.error.empty() ? "preload: rename" : run.error;
  return false;
}

void FourProcessesOn(const Settings &settings, const StoreKind *kind, uint64_t n, int r,
                     Figures &f) {
  Run run = MakeRun(kind, Keyspace{2 * n, false}, MakeFolder(settings.folder, std::string(kind->name) + "-procs"));
  std::vector<uint8_t> versions(2 * n, ABSENT);
  for (uint64_t i = 0; i < 2 * n; i += 2) versions[i] = 0;
  // The copy is opened and closed once here, as the load left it, so that
  // the workers find what a store makes at its first open (Berkeley DB's
  // environment) and do not race to make it.
  bool ok = Preload(settings, kind, n, run.error) &&
            (CopyFolder(PreloadFolder(settings, kind, n), run.folder) ||
             Failed(run, "copy of the preloaded data set")) &&
            Reopen(run, true);
  // Closed before the forks, so that the workers do not inherit an open store.
  CloseStore(run);
  uint64_t perWorker = WorkerOps(n);
  uint64_t seed = 3000 + static_cast<uint64_t>(r);
  struct Child {
    pid_t pid;
    int toChild;
    int fromChild;
  };
  std::vector<Child> children;
  for (int w = 0; ok && w < settings.processes; ++w) {
    // down carries the start byte to the worker and up brings its lines back. In each pair, 0 is
    // the end to read from and 1 the end to write to.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      ok = Failed(run, "pipe");
      break;
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(down[0], 0);
      dup2(up[1], 1);
      close(down[1]);
      close(up[0]);
      // Named strings, so that the pointers passed to execl stay valid until the call.
      std::string args[] = {std::to_string(n), std::to_string(w), std::to_string(settings.processes),
                            std::to_string(perWorker), std::to_string(seed)};
      // RunWorker reads these by position: the store's name is argv[2], the folder argv[3], then
      // n, worker, workers, operations and seed up to argv[8]. A change here needs the same change
      // there.
      execl(settings.helperPath.c_str(), settings.helperPath.c_str(), "worker", kind->name,
            run.folder.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
            args[4].c_str(), static_cast<char *>(nullptr));
      // Reached only if execl failed. _exit leaves the output buffers copied from the parent
      // unwritten, and the parent sees the pipe end where it expects "ready".
      _exit(127);
    }
    // The parent gives up the worker's ends. If it kept up[1] open, its own reads would not see
    // the end of the pipe when a worker dies.
    close(down[0]);
    close(up[1]);
    children.push_back(Child{pid, down[1], up[0]});
  }
  // Every worker has its store open before the clock starts.
  std::string line;
  for (const Child &c : children) {
    if (!ReadLine(c.fromChild, line) || line != "ready") ok = Failed(run, "worker did not start: " + line);
  }
  double started = Now();
  for (const Child &c : children) {
    if (write(c.toChild, "g", 1) != 1) ok = Failed(run, "worker start");
  }
  CallCounts calls;
  uint64_t operations = 0;
  for (const Child &c : children) {
    if (!ReadLine(c.fromChild, line)) {
      ok = Failed(run, "a worker ended without a result");
      continue;
    }
    unsigned long long ops, rd, wr, lk, ot, br, bw;
    // The seven numbers come in the order in which RunWorker prints them. A line of another form
    // is the worker's error text and goes into the note.
    if (std::sscanf(line.c_str(), "ok %llu %llu %llu %llu %llu %llu %llu", &ops, &rd, &wr, &lk, &ot,
                    &br, &bw) == 7) {
      operations += ops;
      calls = CallCounts{calls.reads + rd, calls.writes + wr,   calls.locks + lk,
                         calls.other + ot, calls.bytesRead + br, calls.bytesWritten + bw};
    } else {
      ok = Failed(run, "worker: " + line);
    }
  }
  // Taken when the last result is in, so the slowest worker sets the time. That includes closing
  // its store, which a worker does before it reports.
  double seconds = Now() - started;
  for (const Child &c : children) {
    close(c.toChild);
    close(c.fromChild);
    int status = 0;
    // Collects the worker, so that no zombie is left and its files are closed before the data set
    // is opened again for the check.
    waitpid(c.pid, &status, 0);
  }
  if (ok) {
    f.seconds.push_back(seconds);
    f.operations = operations;
    f.calls = calls;
    // Works the inserts out again from the same plans. A worker gets through its whole list, since
    // the list has at most half as many entries as there are operations and every second operation
    // takes one.
    for (int w = 0; w < settings.processes; ++w) {
      for (uint64_t i : InsertsOf(WorkerPlan{n, w, settings.processes, perWorker, seed})) versions[i] = 0;
    }
    if (Reopen(run, true)) VerifyAll(run, &versions, "four processes");
    CloseStore(run);
  }
  if (!run.error.empty()) f.note = run.error;
  RemoveTree(run.folder);
}

void FourProcesses(const Settings &settings, const StoreKind *kind, uint64_t n, int r,
                   FigureMap &figures) {
  FourProcessesOn(settings, kind, n, r, figures["4proc"]);
}

// The same on two processors only (the parent's affinity, which the
// workers inherit): where a waiter's spinning would take the processor
// from the process that holds a lock.
void FourProcessesOnTwoProcessors(const Settings &settings, const StoreKind *kind, uint64_t n, int r,
                                  FigureMap &figures) {
  cpu_set_t saved, two;
  if (sched_getaffinity(0, sizeof saved, &saved) != 0) return;
  CPU_ZERO(&two);
  int taken = 0;
  // Picks the first two processors this process may already use, which need not be 0 and 1.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  // Without two processors the workload is left out: no figure is created, so RunAll reports
  // nothing for it.
  if (taken < 2 || sched_setaffinity(0, sizeof two, &two) != 0) return;
  FourProcessesOn(settings, kind, n, r, figures["4proc-2cpu"]);
  // Puts the old set back, so that the workloads that follow are not held to two processors.
  sched_setaffinity(0, sizeof saved, &saved);
}

// Run in this order within a repeat. RunAll recognises the groups with several processes by the
// first five letters, "procs", so a new group's name decides how it is treated.
const std::vector<std::pair<const char *, void (*)(const Settings &, const StoreKind *, uint64_t, int,
                                                   FigureMap &)>>
    GROUPS = {{"seq", SequentialLoad}, {"main", MainSequence}, {"big", BigRecords},
              {"procs", FourProcesses}, {"procs2", FourProcessesOnTwoProcessors}};

// The order of the results. A figure whose name is not listed here would be measured but not
// reported.
const char *const ORDER[] = {"load-seq", "load-rand", "get", "get-secondary", "get-absent", "scan", "range100",
                             "replace", "delete", "big-load", "big-get", "4proc", "4proc-2cpu"};

bool Wanted(const Settings &settings, const char *group) {
  return settings.workloads.empty() ||
         std::find(settings.workloads.begin(), settings.workloads.end(), group) != settings.workloads.end();
}

}  // namespace

int RunAll(const Settings &settings) {
  int failures = 0;
  for (uint64_t n : settings.sizes) {
    for (const StoreKind *kind : settings.stores) {
      // Made anew for each size and store, so the repeats below add to the same figures and
      // nothing carries over to the next store.
      FigureMap figures;
      for (int r = 0; r < settings.repeats; ++r) {
        for (const auto &[group, run] : GROUPS) {
          if (!Wanted(settings, group)) continue;
          const bool processes = std::strncmp(group, "procs", 5) == 0;
          if (processes && !kind->multiProcess) continue;
          if (!processes && kind->processesOnly) continue;
          run(settings, kind, n, r, figures);
        }
      }
      // Kept through the repeats, which copy it, and removed once this store and size are done.
      RemoveTree(PreloadFolder(settings, kind, n));
      for (const char *name : ORDER) {
        auto it = figures.find(name);
        if (it == figures.end()) continue;
        Measurement m;
        m.workload = name;
        m.store = kind->name;
        m.size = n;
        m.operations = it->second.operations;
        const std::vector<double> &seconds = it->second.seconds;
        m.seconds = Median(seconds);
        // seconds is empty if no run finished; min_element would then return the end, which must
        // not be read.
        if (!seconds.empty()) {
          m.fastest = *std::min_element(seconds.begin(), seconds.end());
          m.slowest = *std::max_element(seconds.begin(), seconds.end());
        }
        m.runs = static_cast<int>(seconds.size());
        m.calls = it->second.calls;
        m.note = it->second.note;
        // Counts workloads, not runs. A note left by one repeat stays even if the others succeed,
        // so a single failure is enough for the exit status 1.
        if (!m.note.empty()) ++failures;
        AppendResult(settings.output, m);
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

namespace {
const StoreKind *KindNamed(const Settings &settings, const std::string &name) {
  for (const StoreKind *k : settings.stores) {
    if (name == k->name) return k;
  }
  return nullptr;
}
}  // namespace

// One of the four processes: opens the data set, says "ready", waits for
// the start byte, runs its operations and reports "ok ops reads writes locks
// other bytes-read bytes-written" (counted in the statistics build) or an
// error.
int RunWorker(int argc, char **argv) {
  if (argc < 9) return 2;
  Settings all;
  // The command line brings only a name, so the kinds are listed here again. A store missing from
  // this list makes its workers exit with 2 before they say "ready".
  all.stores = {&KORBASE_EXCLUSIVE, &KORBASE_SHARED, &KORBASE_SHARED_ONE_RUNG, &SQLITE_STORE,
                &LMDB_STORE, &BDB_STORE};
  const StoreKind *kind = KindNamed(all, argv[2]);
  if (kind == nullptr) return 2;
  WorkerPlan plan{std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]), std::atoi(argv[6]),
                  std::strtoull(argv[7], nullptr, 10), std::strtoull(argv[8], nullptr, 10)};
  Run run = MakeRun(kind, Keyspace{2 * plan.n, false}, argv[3]);
  // Worked out before "ready", so that the shuffling stays outside the timing.
  std::vector<uint64_t> inserts = InsertsOf(plan);
  std::string error;
  run.store = kind->open(run.folder, run.space, true, error);
  if (run.store == nullptr) {
    std::printf("error open: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready\n");
  // Output to a pipe is held back in a buffer. Without the flush the parent would wait for "ready"
  // while this process waits for the start byte.
  std::fflush(stdout);
  char go;
  if (read(0, &go, 1) != 1) return 1;
  // Read after the start byte, so that the calls made in opening the store are not counted.
  CallCounts before = CallsSoFar();
  std::vector<uint8_t> record;
  Found out;
  char key[KEY_BYTES + 1];
  // Gives each worker its own sequence of reads: seed 3000 and worker 1 start from 3000 * 7919 + 1
  // = 23757001.
  uint64_t state = plan.seed * 7919 + static_cast<uint64_t>(plan.worker);
  uint64_t done = 0;
  bool ok = true;
  for (uint64_t op = 0; ok && op < plan.operations; ++op) {
    // Even operations insert and odd ones read. When the list is used up, the even ones read as
    // well, so the number of operations stays as planned.
    if (op % 2 == 0 && op / 2 < inserts.size()) {
      uint64_t i = inserts[op / 2];
      MakeKey(i, false, key);
      size_t length = MakeRecord(run.space, i, 0, record);
      ok = kind->insert(run.store, key, record.data(), length) || StoreFailed(run, "insert");
    } else {
      // A linear congruential generator that wraps at 2^64. Its low bits repeat in short cycles,
      // so the next line uses the upper 31.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Doubled to reach an even record, which was loaded before the workers began, so the read
      // must succeed whatever the others insert. With n = 1000 a shifted value of 12345 gives 345
      // and so record 690.
      uint64_t i = 2 * ((state >> 33) % plan.n);
      bool found = false;
      MakeKey(i, true, key);
      ok = kind->get(run.store, key, out, found) || StoreFailed(run, "read");
      if (ok && (!found || KeyNumber(out.key.data(), out.key.size()) != i ||
                 !RecordMatches(run.space, i, 0, out.record.data(), out.record.size()))) {
        ok = Failed(run, "wrong read of " + std::to_string(i));
      }
    }
    if (ok) ++done;
  }
  // Taken before the close, whose calls are therefore left out of the counts.
  CallCounts calls = Minus(CallsSoFar(), before);
  CloseStore(run);
  // Tests the error and not ok, so that a failed close is reported too.
  if (!run.error.empty()) {
    std::printf("error %s\n", run.error.c_str());
  } else {
    std::printf("ok %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                done, calls.reads, calls.writes, calls.locks, calls.other, calls.bytesRead,
                calls.bytesWritten);
  }
  std::fflush(stdout);
  return run.error.empty() ? 0 : 1;
}

}  // namespace kbench

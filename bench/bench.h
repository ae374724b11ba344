// Shared pieces of the benchmark: the records every store is given, the
// table of operations each store fills in, the workloads and the harness
// that times them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/statistics.h"

namespace kbench {

// ---- Records ---------------------------------------------------------------
// Record i has the 20-byte primary key "Rec" or "rec" and 17 digits of i
// (the letter case alternates, so that every store has to compare keys
// without regard to case), a 20-byte secondary value "Sec..." holding a
// permutation of i, and a body whose bytes follow from i and a version.
// Stored as one packed record: a 16-bit length, the secondary value, a
// 16-bit length and the body. Small records are 100 bytes in all.
constexpr size_t KEY_BYTES = 20;
constexpr size_t SMALL_RECORD = 100;
constexpr size_t SMALL_BODY = SMALL_RECORD - 4 - KEY_BYTES;
constexpr size_t BIG_MIN = 2048;
constexpr size_t BIG_MAX = 20480;

struct Keyspace {
  uint64_t count = 0;  // records in the data set
  bool big = false;    // bodies of 2 to 20 kilobytes instead of 100 bytes
};

// Key of record i in its stored letter case; `flip` gives the other case
// (lookups use it).
void MakeKey(uint64_t i, bool flip, char out[KEY_BYTES + 1]);
// The secondary value of record i.
void MakeSecondary(const Keyspace &space, uint64_t i, char out[KEY_BYTES + 1]);
// The record whose secondary value carries the given permutation number.
uint64_t RecordOfSecondary(const Keyspace &space, uint64_t permuted);
// The whole packed record of record i at a version; returns its length.
size_t MakeRecord(const Keyspace &space, uint64_t i, uint32_t version, std::vector<uint8_t> &out);
// Checks a packed record returned by a store.
bool RecordMatches(const Keyspace &space, uint64_t i, uint32_t version, const uint8_t *bytes,
                   size_t length);
// Parses the number out of a primary key ("Rec" and 17 digits, any case);
// UINT64_MAX when it is not one.
uint64_t KeyNumber(const char *key, size_t length);
// A random permutation of 0..count-1, the same for a given seed.
std::vector<uint64_t> Shuffled(uint64_t count, uint64_t seed);

// ---- Stores ----------------------------------------------------------------
// One open store. Every operation returns true on success; a false result
// stops the workload with the store's own message in `error`.
struct Store;

// What a read hands back: the primary key and the packed record.
struct Found {
  std::string key;
  std::vector<uint8_t> record;
};

// A scan's callback; false stops the scan.
using ScanVisit = bool (*)(void *context, const char *key, size_t keyLength, const uint8_t *record,
                           size_t length);

struct StoreKind {
  const char *name;     // short name used in tables and options
  const char *label;    // how the table heads it
  bool multiProcess;    // can four processes open one data set at once
  // Creates an empty data set under `folder` for the given keyspace and opens
  // it; `shared` asks for the configuration that other processes may join.
  Store *(*create)(const std::string &folder, const Keyspace &space, bool shared,
                   std::string &error);
  // Opens the data set that create made (in this or another process).
  Store *(*open)(const std::string &folder, const Keyspace &space, bool shared,
                 std::string &error);
  bool (*close)(Store *store, std::string &error);
  // Stores a new record (insert), or replaces an existing one (replace).
  bool (*insert)(Store *store, const char *key, const uint8_t *record, size_t length);
  bool (*replace)(Store *store, const char *key, const uint8_t *record, size_t length);
  // Reads by primary key; `found` false when there is no such record.
  bool (*get)(Store *store, const char *key, Found &out, bool &found);
  // Reads the record whose secondary value equals `value` (the lowest
  // primary key among equal values).
  bool (*getSecondary)(Store *store, const char *value, Found &out, bool &found);
  // Visits up to `limit` records in key order from the first key at or above
  // `from` (nullptr: from the first record); 0 means no limit.
  bool (*scan)(Store *store, const char *from, uint64_t limit, ScanVisit visit, void *context);
  bool (*remove)(Store *store, const char *key, bool &found);
  const char *(*lastError)(Store *store);
  // Runs only the four-process workload (a variant of another kind's
  // settings that matters only where processes wait for each other).
  bool processesOnly = false;
};

extern const StoreKind KORBASE_EXCLUSIVE;  // mode 1
extern const StoreKind KORBASE_SHARED;     // mode 3
// Mode 3 with LockTreeDepth=1 and MinDelay=1, for the four-process workload.
extern const StoreKind KORBASE_SHARED_ONE_RUNG;
extern const StoreKind SQLITE_STORE;
extern const StoreKind LMDB_STORE;
extern const StoreKind BDB_STORE;

// ---- Calls counted in the statistics build -------------------------------
// What the statistics build's platform layer counted (reads, writes, lock
// calls, other calls and the bytes moved).
using CallCounts = kor::plat::CallStatistics;
// False in the timing build, where nothing is counted.
bool CountingCalls();
CallCounts CallsSoFar();

// ---- Workloads -------------------------------------------------------------
struct Settings {
  std::vector<uint64_t> sizes;
  std::vector<const StoreKind *> stores;
  std::vector<std::string> workloads;  // empty: all
  int repeats = 3;
  int processes = 4;
  std::string folder;   // where data sets are made
  std::string output;   // tab-separated results, appended
  std::string helperPath;  // this program, for the worker processes
};

struct Measurement {
  std::string workload;
  std::string store;
  uint64_t size = 0;
  uint64_t operations = 0;  // per run
  double seconds = 0;       // median over the runs
  double fastest = 0;       // the quickest and the slowest run's seconds
  double slowest = 0;
  int runs = 0;
  CallCounts calls;         // per run, statistics build only
  std::string note;         // a failure, when there was one
};

int RunAll(const Settings &settings);
// The worker of the four-process workload (run as `korbench worker ...`).
int RunWorker(int argc, char **argv);

// ---- Harness ---------------------------------------------------------------
double Now();
double Median(std::vector<double> values);
void RemoveTree(const std::string &path);
std::string MakeFolder(const std::string &parent, const std::string &name);
bool FolderExists(const std::string &path);
// Copies the regular files of one folder into another (made before), except
// Berkeley DB's region files (`__db.*`), which an environment makes afresh.
bool CopyFolder(const std::string &from, const std::string &to);
void AppendResult(const std::string &path, const Measurement &m);

}  // namespace kbench

// SQLite as its users set it up for this job: WAL journal with
// synchronous=OFF (KORBASE does not force its writes to the disk either),
// locking_mode=EXCLUSIVE where one process has the data set to itself (as
// KORBASE's exclusive mode 1 it is compared with), a 64 MiB page cache (the
// budget of KORBASE's group copies), a
// table keyed by a COLLATE NOCASE text primary key (the order of KORBASE's
// keys for the letters and digits used here) with an index on the secondary
// value, prepared statements and one statement, so one transaction, per
// operation. Small records live in a WITHOUT ROWID table, as SQLite advises
// for short rows with a text key; long records in an ordinary table.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "bench.h"

namespace kbench {
namespace {

struct SqlStore {
  sqlite3 *db = nullptr;
  sqlite3_stmt *insert = nullptr;
  sqlite3_stmt *update = nullptr;
  sqlite3_stmt *select = nullptr;
  sqlite3_stmt *selectSecondary = nullptr;
  sqlite3_stmt *scanAll = nullptr;
  sqlite3_stmt *scanFrom = nullptr;
  sqlite3_stmt *remove = nullptr;
  std::vector<uint8_t> packed;
  std::string error;
};

SqlStore *Of(Store *s) { return reinterpret_cast<SqlStore *>(s); }

// Must run before another SQLite call on this connection replaces the message. Returns false so
// that a caller can fail and return in one step.
bool Fail(SqlStore *s, const char *what) {
  s->error = std::string(what) + ": " + sqlite3_errmsg(s->db);
  return false;
}

bool Exec(SqlStore *s, const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(s->db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    s->error = std::string(sql) + ": " + (message != nullptr ? message : "?");
    // SQLite allocated the message, so it goes back through sqlite3_free, after its text has been
    // copied; a null pointer is accepted.
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Prepare(SqlStore *s, const char *sql, sqlite3_stmt **out) {
  // The length -1 reads the SQL up to its terminating zero. The persistent flag tells SQLite that
  // the statement will be kept and used many times.
  if (sqlite3_prepare_v3(s->db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) {
    return Fail(s, sql);
  }
  return true;
}

void Finish(SqlStore *s) {
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is left.
  // After a failed OpenDb some are still null, which sqlite3_finalize accepts.
  for (sqlite3_stmt *st : {s->insert, s->update, s->select, s->selectSecondary, s->scanAll,
                           s->scanFrom, s->remove}) {
    sqlite3_finalize(st);
  }
  sqlite3_close(s->db);
  delete s;
}

Store *OpenDb(const std::string &folder, const Keyspace &space, bool make, bool shared,
             std::string &error) {
  auto *s = new SqlStore;
  std::string path = folder + "/bench.sqlite";
  int flags = SQLITE_OPEN_READWRITE | (make ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &s->db, flags, nullptr) != SQLITE_OK) {
    // A failed open normally still leaves a handle, which carries the message and has to be closed
    // by Finish.
    error = std::string("sqlite3_open: ") + sqlite3_errmsg(s->db);
    Finish(s);
    return nullptr;
  }
  // With several processes writing, a lock held by another is waited for up to 60 seconds instead
  // of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(s->db, 60000);
  // The locking mode is set before WAL is first used, which lets SQLite keep the WAL index in its
  // own memory instead of a shared file. A negative cache_size counts KiB: 65536 * 1024 bytes.
  bool ok = (shared || Exec(s, "PRAGMA locking_mode=EXCLUSIVE")) &&
            Exec(s, "PRAGMA journal_mode=WAL") && Exec(s, "PRAGMA synchronous=OFF") &&
            Exec(s, "PRAGMA cache_size=-65536");
  if (ok && make) {
    // NOCASE belongs to the columns, so the comparisons, the ORDER BY and the index follow it
    // without the statements naming it.
    ok = Exec(s, space.big ? "CREATE TABLE records(k TEXT PRIMARY KEY COLLATE NOCASE, "
                             "s TEXT COLLATE NOCASE, v BLOB)"
                           : "CREATE TABLE records(k TEXT PRIMARY KEY COLLATE NOCASE, "
                             "s TEXT COLLATE NOCASE, v BLOB) WITHOUT ROWID") &&
         Exec(s, "CREATE INDEX records_s ON records(s)");
  }
  // The chain stops at the first failure, so error names that statement. INSERT and UPDATE number
  // their parameters alike (key, s, v), which is what lets Write serve both.
  ok = ok && Prepare(s, "INSERT INTO records(k, s, v) VALUES(?1, ?2, ?3)", &s->insert) &&
       Prepare(s, "UPDATE records SET s = ?2, v = ?3 WHERE k = ?1", &s->update) &&
       Prepare(s, "SELECT k, s, v FROM records WHERE k = ?1", &s->select) &&
       Prepare(s, "SELECT k, s, v FROM records WHERE s = ?1 ORDER BY k LIMIT 1",
               &s->selectSecondary) &&
       Prepare(s, "SELECT k, s, v FROM records ORDER BY k", &s->scanAll) &&
       Prepare(s, "SELECT k, s, v FROM records WHERE k >= ?1 ORDER BY k LIMIT ?2", &s->scanFrom) &&
       Prepare(s, "DELETE FROM records WHERE k = ?1", &s->remove);
  if (!ok) {
    // Copied out before Finish deletes s and the text with it.
    error = s->error;
    Finish(s);
    return nullptr;
  }
  return reinterpret_cast<Store *>(s);
}

Store *Create(const std::string &folder, const Keyspace &space, bool shared, std::string &error) {
  return OpenDb(folder, space, true, shared, error);
}

Store *Open(const std::string &folder, const Keyspace &space, bool shared, std::string &error) {
  return OpenDb(folder, space, false, shared, error);
}

bool Close(Store *store, std::string &) {
  Finish(Of(store));
  return true;
}

// The packed record's two fields become the columns s and v.
void BindRecord(sqlite3_stmt *st, const uint8_t *record, size_t length) {
  // Length words are two bytes, low byte first: 0x10, 0x01 is 16 + 256 = 272. The second word
  // follows directly after the secondary value.
  size_t secondary = record[0] | (record[1] << 8);
  const uint8_t *body = record + 2 + secondary;
  size_t bodyLength = body[0] | (body[1] << 8);
  (void)length;
  // SQLITE_STATIC means that SQLite does not copy the bytes, so record must stay unchanged until
  // the statement has been stepped.
  sqlite3_bind_text(st, 2, reinterpret_cast<const char *>(record + 2), static_cast<int>(secondary),
                    SQLITE_STATIC);
  sqlite3_bind_blob(st, 3, body + 2, static_cast<int>(bodyLength), SQLITE_STATIC);
}

bool Write(SqlStore *s, sqlite3_stmt *st, const char *key, const uint8_t *record, size_t length,
           const char *what) {
  sqlite3_bind_text(st, 1, key, KEY_BYTES, SQLITE_STATIC);
  BindRecord(st, record, length);
  int rc = sqlite3_step(st);
  // Reset before the result is judged, so that the statement is ready for its next use after a
  // failure too. The step's error message survives the reset.
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return Fail(s, what);
  // An UPDATE whose key matches no row also ends in SQLITE_DONE; the row count is what shows the
  // miss.
  if (sqlite3_changes(s->db) != 1) {
    s->error = std::string(what) + ": no row changed";
    return false;
  }
  return true;
}

bool Insert(Store *store, const char *key, const uint8_t *record, size_t length) {
  return Write(Of(store), Of(store)->insert, key, record, length, "INSERT");
}

bool Replace(Store *store, const char *key, const uint8_t *record, size_t length) {
  return Write(Of(store), Of(store)->update, key, record, length, "UPDATE");
}

// Builds the packed record from the current row's columns s and v.
const std::vector<uint8_t> &RowRecord(SqlStore *s, sqlite3_stmt *st) {
  const void *sec = sqlite3_column_blob(st, 1);
  size_t secLength = static_cast<size_t>(sqlite3_column_bytes(st, 1));
  const void *body = sqlite3_column_blob(st, 2);
  size_t bodyLength = static_cast<size_t>(sqlite3_column_bytes(st, 2));
  // The 4 is for the two length words. With 16 and 100 bytes the record takes 120: words at 0 and
  // 18, the body from 20.
  s->packed.resize(4 + secLength + bodyLength);
  uint8_t *p = s->packed.data();
  p[0] = static_cast<uint8_t>(secLength);
  p[1] = static_cast<uint8_t>(secLength >> 8);
  // For an empty value SQLite may return a null pointer, which memcpy must not be given.
  if (secLength > 0) std::memcpy(p + 2, sec, secLength);
  p += 2 + secLength;
  p[0] = static_cast<uint8_t>(bodyLength);
  p[1] = static_cast<uint8_t>(bodyLength >> 8);
  if (bodyLength > 0) std::memcpy(p + 2, body, bodyLength);
  return s->packed;
}

// Takes the first row of a statement whose columns are k, s, v. The row is copied into out before
// the reset, which ends the life of the column pointers. No match is a success with found false.
bool ReadOne(SqlStore *s, sqlite3_stmt *st, const char *value, Found &out, bool &found) {
  sqlite3_bind_text(st, 1, value, KEY_BYTES, SQLITE_STATIC);
  int rc = sqlite3_step(st);
  found = rc == SQLITE_ROW;
  if (found) {
    out.key.assign(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    out.record = RowRecord(s, st);
  }
  sqlite3_reset(st);
  return rc == SQLITE_ROW || rc == SQLITE_DONE || Fail(s, "SELECT");
}

bool Get(Store *store, const char *key, Found &out, bool &found) {
  return ReadOne(Of(store), Of(store)->select, key, out, found);
}

bool GetSecondary(Store *store, const char *value, Found &out, bool &found) {
  return ReadOne(Of(store), Of(store)->selectSecondary, value, out, found);
}

bool Scan(Store *store, const char *from, uint64_t limit, ScanVisit visit, void *context) {
  SqlStore *s = Of(store);
  sqlite3_stmt *st = s->scanAll;
  if (from != nullptr) {
    st = s->scanFrom;
    sqlite3_bind_text(st, 1, from, KEY_BYTES, SQLITE_STATIC);
    // SQLite takes a negative LIMIT as no limit, while the caller's word for that is 0.
    sqlite3_bind_int64(st, 2, limit == 0 ? -1 : static_cast<sqlite3_int64>(limit));
  }
  uint64_t seen = 0;
  int rc = SQLITE_DONE;
  while ((limit == 0 || seen < limit) && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++seen;
    const auto &record = RowRecord(s, st);
    if (!visit(context, reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
               static_cast<size_t>(sqlite3_column_bytes(st, 0)), record.data(), record.size())) {
      rc = SQLITE_DONE;
      break;
    }
  }
  // Stopping at the limit leaves SQLITE_ROW from the last step in rc, which would otherwise be
  // reported as a failure.
  if (limit != 0 && seen == limit) rc = SQLITE_DONE;
  sqlite3_reset(st);
  return rc == SQLITE_DONE || Fail(s, "SELECT scan");
}

bool Remove(Store *store, const char *key, bool &found) {
  SqlStore *s = Of(store);
  sqlite3_bind_text(s->remove, 1, key, KEY_BYTES, SQLITE_STATIC);
  int rc = sqlite3_step(s->remove);
  sqlite3_reset(s->remove);
  if (rc != SQLITE_DONE) return Fail(s, "DELETE");
  // Deleting an absent key is a success that changes 0 rows.
  found = sqlite3_changes(s->db) == 1;
  return true;
}

const char *LastError(Store *store) { return Of(store)->error.c_str(); }

}  // namespace

const StoreKind SQLITE_STORE = {"sqlite", "SQLite", true, Create, Open, Close, Insert, Replace,
                                Get, GetSecondary, Scan, Remove, LastError};

}  // namespace kbench

// Berkeley DB as its users set it up for this job: B-tree databases ordered
// by a comparison that ignores ASCII letter case as KORBASE's keys do, a
// secondary database (sorted duplicates) kept by DB->associate, a 64 MiB
// cache, and no forced writes. One process uses a private environment; the
// four-process workload shares a Concurrent Data Store environment, the
// product's own arrangement for several writing processes without
// transactions.
#include <db.h>

#include <cstdio>
#include <cstring>

#include "bench.h"

namespace kbench {
namespace {

// Handles stay null until they are created, so Finish can take down a store that was only partly
// opened. OpenEnv allocates the object and Finish deletes it.
struct BdStore {
  DB_ENV *env = nullptr;
  DB *primary = nullptr;
  DB *secondary = nullptr;
  std::string error;
};

BdStore *Of(Store *s) { return reinterpret_cast<BdStore *>(s); }

// Touches only A to Z, independent of the locale; digits and bytes above 127 compare as they are.
int Fold(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Compares unsigned bytes, and when one key is the start of the other the shorter sorts first. The
// trees on disk are built in this order, so every open must install the same function, and a
// change to it makes existing files unusable.
int CompareNoCase(DB *, const DBT *a, const DBT *b) {
  const auto *x = static_cast<const uint8_t *>(a->data);
  const auto *y = static_cast<const uint8_t *>(b->data);
  size_t n = a->size < b->size ? a->size : b->size;
  for (size_t i = 0; i < n; ++i) {
    int d = Fold(x[i]) - Fold(y[i]);
    if (d != 0) return d;
  }
  return a->size < b->size ? -1 : (a->size > b->size ? 1 : 0);
}

// The secondary value sits right after the record's first length word.
int SecondaryKey(DB *, const DBT *, const DBT *data, DBT *result) {
  const auto *record = static_cast<const uint8_t *>(data->data);
  std::memset(result, 0, sizeof *result);
  result->data = const_cast<uint8_t *>(record + 2);
  // Reads the length low byte first, as Put16 wrote it: bytes 20 and 0 give 20. The result points
  // into the record itself, so nothing is allocated.
  result->size = static_cast<u_int32_t>(record[0] | (record[1] << 8));
  return 0;
}

// Returns false so that callers can end with "rc == 0 || Fail(...)".
bool Fail(BdStore *s, const char *what, int rc) {
  s->error = std::string(what) + ": " + db_strerror(rc);
  return false;
}

// The databases live inside the environment, so they are closed before it, and the secondary goes
// before the primary it indexes.
void Finish(BdStore *s) {
  if (s->secondary != nullptr) s->secondary->close(s->secondary, 0);
  if (s->primary != nullptr) s->primary->close(s->primary, 0);
  if (s->env != nullptr) s->env->close(s->env, 0);
  delete s;
}

// Comparison functions and flags have to be set before the open call. After a failure the handle
// stays in the store, where Finish closes it.
int OpenDb(BdStore *s, DB **db, const char *file, bool duplicates, bool make) {
  int rc = db_create(db, s->env, 0);
  if (rc != 0) return rc;
  rc = (*db)->set_bt_compare(*db, CompareNoCase);
  if (rc == 0 && duplicates) rc = (*db)->set_flags(*db, DB_DUPSORT);
  // The duplicates under one secondary value are primary keys. Sorting them with the same
  // comparison puts the lowest primary key first, which is the one GetSecondary has to return.
  if (rc == 0 && duplicates) rc = (*db)->set_dup_compare(*db, CompareNoCase);
  if (rc == 0) rc = (*db)->open(*db, nullptr, file, nullptr, DB_BTREE, make ? DB_CREATE : 0, 0644);
  return rc;
}

Store *OpenEnv(const std::string &folder, bool shared, bool make, std::string &error) {
  auto *s = new BdStore;
  int rc = db_env_create(&s->env, 0);
  if (rc == 0) rc = s->env->set_cachesize(s->env, 0, 64u << 20, 1);
  if (rc == 0) {
    // DB_CREATE is given on a reopen too, because a private environment lives in this process's
    // memory and has to be built each time. DB_INIT_CDB instead gives several processes one
    // environment with locking, many readers or one writer.
    u_int32_t flags = DB_CREATE | DB_INIT_MPOOL;
    flags |= shared ? DB_INIT_CDB : DB_PRIVATE;
    rc = s->env->open(s->env, folder.c_str(), flags, 0644);
  }
  if (rc == 0) rc = OpenDb(s, &s->primary, "primary.db", false, make);
  if (rc == 0) rc = OpenDb(s, &s->secondary, "secondary.db", true, make);
  // The link is not kept in the files, so each open makes it again, before any write; from then on
  // puts and deletes on the primary update the secondary too. Flags of 0 do not index records
  // already present, and none are needed: a new data set is empty.
  if (rc == 0) rc = s->primary->associate(s->primary, nullptr, s->secondary, SecondaryKey, 0);
  if (rc != 0) {
    error = std::string("Berkeley DB open: ") + db_strerror(rc);
    Finish(s);
    return nullptr;
  }
  return reinterpret_cast<Store *>(s);
}

Store *Create(const std::string &folder, const Keyspace &, bool shared, std::string &error) {
  return OpenEnv(folder, shared, true, error);
}

Store *Open(const std::string &folder, const Keyspace &, bool shared, std::string &error) {
  return OpenEnv(folder, shared, false, error);
}

bool Close(Store *store, std::string &) {
  Finish(Of(store));
  return true;
}

DBT Thang(const void *p, size_t n) {
  DBT d;
  // The library expects unused DBT fields to be zero. Zero flags also mean that results come back
  // in memory the library owns.
  std::memset(&d, 0, sizeof d);
  d.data = const_cast<void *>(p);
  d.size = static_cast<u_int32_t>(n);
  return d;
}

bool Put(BdStore *s, const char *key, const uint8_t *record, size_t length, u_int32_t flags) {
  DBT k = Thang(key, KEY_BYTES), v = Thang(record, length);
  int rc = s->primary->put(s->primary, nullptr, &k, &v, flags);
  return rc == 0 || Fail(s, "DB->put", rc);
}

bool Insert(Store *store, const char *key, const uint8_t *record, size_t length) {
  // With DB_NOOVERWRITE an existing key makes the put fail, so a duplicate insert is reported as
  // an error.
  return Put(Of(store), key, record, length, DB_NOOVERWRITE);
}

bool Replace(Store *store, const char *key, const uint8_t *record, size_t length) {
  return Put(Of(store), key, record, length, 0);
}

void Take(const DBT &k, const DBT &v, Found &out) {
  out.key.assign(static_cast<const char *>(k.data), k.size);
  const auto *bytes = static_cast<const uint8_t *>(v.data);
  out.record.assign(bytes, bytes + v.size);
}

bool Get(Store *store, const char *key, Found &out, bool &found) {
  BdStore *s = Of(store);
  // Without DBT flags the result lives in the handle's own buffer until its
  // next call, which is all a copy needs.
  DBT k = Thang(key, KEY_BYTES), v = Thang(nullptr, 0);
  int rc = s->primary->get(s->primary, nullptr, &k, &v, 0);
  // A missing key is a normal answer: found turns false, out keeps its old contents and the call
  // still succeeds.
  found = rc == 0;
  if (rc == 0) Take(k, v, out);
  return rc == 0 || rc == DB_NOTFOUND || Fail(s, "DB->get", rc);
}

bool GetSecondary(Store *store, const char *value, Found &out, bool &found) {
  BdStore *s = Of(store);
  DBT sk = Thang(value, KEY_BYTES), pk = Thang(nullptr, 0), v = Thang(nullptr, 0);
  // pget searches by the secondary value but returns the primary key in pk and the primary's
  // record in v.
  int rc = s->secondary->pget(s->secondary, nullptr, &sk, &pk, &v, 0);
  found = rc == 0;
  if (rc == 0) Take(pk, v, out);
  return rc == 0 || rc == DB_NOTFOUND || Fail(s, "DB->pget", rc);
}

bool Scan(Store *store, const char *from, uint64_t limit, ScanVisit visit, void *context) {
  BdStore *s = Of(store);
  DBC *cursor;
  int rc = s->primary->cursor(s->primary, nullptr, &cursor, 0);
  if (rc != 0) return Fail(s, "DB->cursor", rc);
  // The cursor hands out its own buffers, valid until its next call.
  char start[KEY_BYTES];
  DBT k = Thang(nullptr, 0), v = Thang(nullptr, 0);
  if (from != nullptr) {
    std::memcpy(start, from, KEY_BYTES);
    k = Thang(start, KEY_BYTES);
    // Moves to the smallest key at or above start and replaces k with the key it found.
    rc = cursor->get(cursor, &k, &v, DB_SET_RANGE);
  } else {
    rc = cursor->get(cursor, &k, &v, DB_FIRST);
  }
  uint64_t seen = 0;
  while (rc == 0 && (limit == 0 || seen < limit)) {
    ++seen;
    if (!visit(context, static_cast<const char *>(k.data), k.size,
               static_cast<const uint8_t *>(v.data), v.size)) {
      break;
    }
    // Leaves before reading a record that nobody wants: a limit of 3 costs one positioning get and
    // two DB_NEXT calls.
    if (limit != 0 && seen == limit) break;
    rc = cursor->get(cursor, &k, &v, DB_NEXT);
  }
  // Reached on every way out of the loop. In the shared environment an open cursor keeps its lock
  // and would hold up writers.
  cursor->close(cursor);
  // DB_NOTFOUND here means the end of the tree, or no key at or above the start; both are a
  // complete scan.
  return rc == 0 || rc == DB_NOTFOUND || Fail(s, "DBC->get", rc);
}

bool Remove(Store *store, const char *key, bool &found) {
  BdStore *s = Of(store);
  DBT k = Thang(key, KEY_BYTES);
  // Deletes through the primary, so the associated secondary entry goes with it.
  int rc = s->primary->del(s->primary, nullptr, &k, 0);
  found = rc == 0;
  return rc == 0 || rc == DB_NOTFOUND || Fail(s, "DB->del", rc);
}

// The text belongs to the store: copy it before the next failure or Close.
const char *LastError(Store *store) { return Of(store)->error.c_str(); }

}  // namespace

// The entries are matched to StoreKind by position. Create and Open, Insert and Replace, Get and
// GetSecondary have equal signatures, so swapping a pair would still compile.
const StoreKind BDB_STORE = {"bdb", "Berkeley DB", true, Create, Open, Close, Insert, Replace,
                             Get, GetSecondary, Scan, Remove, LastError};

}  // namespace kbench

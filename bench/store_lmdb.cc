// LMDB as its users set it up for this job: MDB_NOSYNC (KORBASE does not
// force its writes to the disk either), MDB_NOLOCK where one process has the
// data set to itself (as KORBASE's exclusive mode 1 it is compared with), a
// primary database and a secondary
// one (MDB_DUPSORT: secondary value to primary key), both ordered by a
// comparison that ignores ASCII letter case as KORBASE's keys do, and one
// transaction per operation. Read transactions are reset and renewed, the
// usual way to keep their handle.
#include <lmdb.h>

#include <cstdio>
#include <cstring>

#include "bench.h"

namespace kbench {
namespace {

struct LmStore {
  MDB_env *env = nullptr;
  MDB_dbi primary = 0;
  MDB_dbi secondary = 0;
  MDB_txn *reader = nullptr;  // reset between operations
  std::vector<uint8_t> packed;
  std::string error;
};

LmStore *Of(Store *s) { return reinterpret_cast<LmStore *>(s); }

int Fold(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int CompareNoCase(const MDB_val *a, const MDB_val *b) {
  const auto *x = static_cast<const uint8_t *>(a->mv_data);
  const auto *y = static_cast<const uint8_t *>(b->mv_data);
  size_t n = a->mv_size < b->mv_size ? a->mv_size : b->mv_size;
  for (size_t i = 0; i < n; ++i) {
    int d = Fold(x[i]) - Fold(y[i]);
    if (d != 0) return d;
  }
  return a->mv_size < b->mv_size ? -1 : (a->mv_size > b->mv_size ? 1 : 0);
}

bool Fail(LmStore *s, const char *what, int rc) {
  s->error = std::string(what) + ": " + mdb_strerror(rc);
  return false;
}

void Finish(LmStore *s) {
  if (s->reader != nullptr) mdb_txn_abort(s->reader);
  if (s->env != nullptr) mdb_env_close(s->env);
  delete s;
}

Store *OpenEnv(const std::string &folder, const Keyspace &space, bool shared, std::string &error) {
  auto *s = new LmStore;
  int rc = mdb_env_create(&s->env);
  if (rc == 0) rc = mdb_env_set_maxdbs(s->env, 2);
  if (rc == 0) {
    size_t map = static_cast<size_t>(16) << 30;  // address space only; the file grows as used
    rc = mdb_env_set_mapsize(s->env, map);
  }
  (void)space;
  // One process alone needs none of the reader table's locking.
  const unsigned flags = MDB_NOSYNC | (shared ? 0u : static_cast<unsigned>(MDB_NOLOCK));
  if (rc == 0) rc = mdb_env_open(s->env, folder.c_str(), flags, 0644);
  MDB_txn *txn = nullptr;
  if (rc == 0) rc = mdb_txn_begin(s->env, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, "primary", MDB_CREATE, &s->primary);
  if (rc == 0) rc = mdb_set_compare(txn, s->primary, CompareNoCase);
  if (rc == 0) rc = mdb_dbi_open(txn, "secondary", MDB_CREATE | MDB_DUPSORT, &s->secondary);
  if (rc == 0) rc = mdb_set_compare(txn, s->secondary, CompareNoCase);
  if (rc == 0) rc = mdb_set_dupsort(txn, s->secondary, CompareNoCase);
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
  } else if (txn != nullptr) {
    mdb_txn_abort(txn);
  }
  if (rc == 0) rc = mdb_txn_begin(s->env, nullptr, MDB_RDONLY, &s->reader);
  if (rc == 0) mdb_txn_reset(s->reader);
  if (rc != 0) {
    error = std::string("LMDB open: ") + mdb_strerror(rc);
    Finish(s);
    return nullptr;
  }
  return reinterpret_cast<Store *>(s);
}

Store *Create(const std::string &folder, const Keyspace &space, bool shared, std::string &error) {
  return OpenEnv(folder, space, shared, error);
}

Store *Open(const std::string &folder, const Keyspace &space, bool shared, std::string &error) {
  return OpenEnv(folder, space, shared, error);
}

bool Close(Store *store, std::string &) {
  Finish(Of(store));
  return true;
}

MDB_val Val(const void *p, size_t n) { return MDB_val{n, const_cast<void *>(p)}; }

// The secondary value sits right after the record's first length word.
MDB_val SecondaryOf(const uint8_t *record) {
  return Val(record + 2, static_cast<size_t>(record[0] | (record[1] << 8)));
}

// Data that a get returned is valid only until the next change in the
// transaction: the old secondary value is copied before entries go.
MDB_val Keep(MDB_val v, uint8_t (&buffer)[256]) {
  size_t n = v.mv_size < sizeof buffer ? v.mv_size : sizeof buffer;
  std::memcpy(buffer, v.mv_data, n);
  return Val(buffer, n);
}

bool Commit(LmStore *s, MDB_txn *txn, int rc, const char *what) {
  if (rc != 0) {
    mdb_txn_abort(txn);
    return Fail(s, what, rc);
  }
  rc = mdb_txn_commit(txn);
  return rc == 0 || Fail(s, "mdb_txn_commit", rc);
}

bool Insert(Store *store, const char *key, const uint8_t *record, size_t length) {
  LmStore *s = Of(store);
  MDB_txn *txn;
  int rc = mdb_txn_begin(s->env, nullptr, 0, &txn);
  if (rc != 0) return Fail(s, "mdb_txn_begin", rc);
  MDB_val k = Val(key, KEY_BYTES), v = Val(record, length);
  rc = mdb_put(txn, s->primary, &k, &v, MDB_NOOVERWRITE);
  if (rc == 0) {
    MDB_val sk = SecondaryOf(record);
    rc = mdb_put(txn, s->secondary, &sk, &k, 0);
  }
  return Commit(s, txn, rc, "mdb_put");
}

bool Replace(Store *store, const char *key, const uint8_t *record, size_t length) {
  LmStore *s = Of(store);
  MDB_txn *txn;
  int rc = mdb_txn_begin(s->env, nullptr, 0, &txn);
  if (rc != 0) return Fail(s, "mdb_txn_begin", rc);
  MDB_val k = Val(key, KEY_BYTES), old;
  rc = mdb_get(txn, s->primary, &k, &old);
  if (rc == 0) {
    // The secondary entry changes only when the value does.
    MDB_val oldSk = SecondaryOf(static_cast<const uint8_t *>(old.mv_data));
    MDB_val newSk = SecondaryOf(record);
    if (CompareNoCase(&oldSk, &newSk) != 0) {
      uint8_t keep[256];
      MDB_val oldCopy = Keep(oldSk, keep);
      rc = mdb_del(txn, s->secondary, &oldCopy, &k);
      if (rc == 0) rc = mdb_put(txn, s->secondary, &newSk, &k, 0);
    }
  }
  if (rc == 0) {
    MDB_val v = Val(record, length);
    rc = mdb_put(txn, s->primary, &k, &v, 0);
  }
  return Commit(s, txn, rc, "replace");
}

bool Read(LmStore *s, MDB_val k, Found &out, bool &found) {
  MDB_val v;
  int rc = mdb_get(s->reader, s->primary, &k, &v);
  found = rc == 0;
  if (rc == 0) {
    out.key.assign(static_cast<const char *>(k.mv_data), k.mv_size);
    const auto *bytes = static_cast<const uint8_t *>(v.mv_data);
    out.record.assign(bytes, bytes + v.mv_size);
  }
  return rc == 0 || rc == MDB_NOTFOUND || Fail(s, "mdb_get", rc);
}

bool Get(Store *store, const char *key, Found &out, bool &found) {
  LmStore *s = Of(store);
  int rc = mdb_txn_renew(s->reader);
  if (rc != 0) return Fail(s, "mdb_txn_renew", rc);
  bool ok = Read(s, Val(key, KEY_BYTES), out, found);
  mdb_txn_reset(s->reader);
  return ok;
}

bool GetSecondary(Store *store, const char *value, Found &out, bool &found) {
  LmStore *s = Of(store);
  int rc = mdb_txn_renew(s->reader);
  if (rc != 0) return Fail(s, "mdb_txn_renew", rc);
  MDB_val sk = Val(value, KEY_BYTES), pk;
  rc = mdb_get(s->reader, s->secondary, &sk, &pk);  // the first duplicate: the lowest key
  bool ok;
  if (rc == 0) {
    ok = Read(s, pk, out, found);
  } else {
    found = false;
    ok = rc == MDB_NOTFOUND || Fail(s, "mdb_get", rc);
  }
  mdb_txn_reset(s->reader);
  return ok;
}

bool Scan(Store *store, const char *from, uint64_t limit, ScanVisit visit, void *context) {
  LmStore *s = Of(store);
  int rc = mdb_txn_renew(s->reader);
  if (rc != 0) return Fail(s, "mdb_txn_renew", rc);
  MDB_cursor *cursor;
  rc = mdb_cursor_open(s->reader, s->primary, &cursor);
  if (rc != 0) {
    mdb_txn_reset(s->reader);
    return Fail(s, "mdb_cursor_open", rc);
  }
  MDB_val k, v;
  if (from != nullptr) {
    k = Val(from, KEY_BYTES);
    rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
  } else {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  }
  uint64_t seen = 0;
  while (rc == 0 && (limit == 0 || seen < limit)) {
    ++seen;
    if (!visit(context, static_cast<const char *>(k.mv_data), k.mv_size,
               static_cast<const uint8_t *>(v.mv_data), v.mv_size)) {
      break;
    }
    if (limit != 0 && seen == limit) break;
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  mdb_txn_reset(s->reader);
  return rc == 0 || rc == MDB_NOTFOUND || Fail(s, "mdb_cursor_get", rc);
}

bool Remove(Store *store, const char *key, bool &found) {
  LmStore *s = Of(store);
  MDB_txn *txn;
  int rc = mdb_txn_begin(s->env, nullptr, 0, &txn);
  if (rc != 0) return Fail(s, "mdb_txn_begin", rc);
  MDB_val k = Val(key, KEY_BYTES), old;
  rc = mdb_get(txn, s->primary, &k, &old);
  found = rc == 0;
  if (rc == MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return true;
  }
  if (rc == 0) {
    MDB_val sk = SecondaryOf(static_cast<const uint8_t *>(old.mv_data));
    uint8_t keep[256];
    MDB_val skCopy = Keep(sk, keep);
    rc = mdb_del(txn, s->secondary, &skCopy, &k);
    if (rc == 0) rc = mdb_del(txn, s->primary, &k, nullptr);
  }
  return Commit(s, txn, rc, "mdb_del");
}

const char *LastError(Store *store) { return Of(store)->error.c_str(); }

}  // namespace

const StoreKind LMDB_STORE = {"lmdb", "LMDB", true, Create, Open, Close, Insert, Replace,
                              Get, GetSecondary, Scan, Remove, LastError};

}  // namespace kbench

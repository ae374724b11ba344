// korprobe: the system calls of single KORBASE operations, for reading under
// strace. Loads a dataset, warms it up, then runs one operation of each
// kind between two marker calls (access() of a path naming the operation),
// so that
//
//   strace -f -e trace=access,pread64,pwrite64,fcntl,openat,close,fstat,ftruncate
//     ./korprobe DIR 10000 1
//
// shows exactly which reads, writes and lock calls each operation makes.
// Arguments: a scratch folder, the number of records, the open mode (1 or 3).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"
#include "korbase.h"

using namespace kbench;

namespace {

void Mark(const char *what) {
  std::string path = std::string("/KBENCH-MARK/") + what;
  access(path.c_str(), F_OK);
}

bool Run(const StoreKind *kind, const std::string &folder, uint64_t n) {
  Keyspace space{n, false};
  std::string error;
  Store *store = kind->create(folder, space, false, error);
  if (store == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::vector<uint8_t> record;
  char key[KEY_BYTES + 1];
  std::vector<uint64_t> order = Shuffled(n, 7);
  // Every record but the last of the order; that one is inserted marked.
  for (uint64_t k = 0; k + 1 < n; ++k) {
    MakeKey(order[k], false, key);
    size_t length = MakeRecord(space, order[k], 0, record);
    if (!kind->insert(store, key, record.data(), length)) return false;
  }
  kind->close(store, error);
  store = kind->open(folder, space, false, error);
  if (store == nullptr) return false;
  Found out;
  bool found = false;
  // Warm the buffer and cache on other keys, then one marked call each.
  for (uint64_t k = 0; k < 50; ++k) {
    MakeKey(order[k * 13 % (n - 1)], true, key);
    kind->get(store, key, out, found);
  }
  uint64_t last = order[n - 1];
  MakeKey(last, false, key);
  MakeRecord(space, last, 0, record);
  Mark("insert");
  kind->insert(store, key, record.data(), record.size());
  Mark("end");
  MakeKey(order[n / 2], true, key);
  Mark("get");
  kind->get(store, key, out, found);
  Mark("end");
  MakeKey(order[n / 3], true, key);
  Mark("get-other-group");
  kind->get(store, key, out, found);
  Mark("end");
  MakeSecondary(space, order[n / 4], key);
  Mark("get-secondary");
  kind->getSecondary(store, key, out, found);
  Mark("end");
  MakeKey(order[n / 5], true, key);
  MakeRecord(space, order[n / 5], 1, record);
  Mark("replace");
  kind->replace(store, key, record.data(), record.size());
  Mark("end");
  MakeKey(order[n / 6], true, key);
  Mark("delete");
  kind->remove(store, key, found);
  Mark("end");
  kind->close(store, error);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: korprobe FOLDER RECORDS MODE(1|3)\n");
    return 2;
  }
  std::string folder = MakeFolder(argv[1], "korprobe");
  uint64_t n = std::strtoull(argv[2], nullptr, 10);
  const StoreKind *kind = std::atoi(argv[3]) == 3 ? &KORBASE_SHARED : &KORBASE_EXCLUSIVE;
  bool ok = n >= 10 && Run(kind, folder, n);
  RemoveTree(folder);
  return ok ? 0 : 1;
}

// korbench: times KORBASE and three embedded stores on the same workloads.
//
//   korbench [--sizes 10000,100000] [--stores korbase,korbase-m3,sqlite,lmdb,bdb]
//            [--workloads seq,main,big,procs,procs2] [--repeats 3] [--processes 4]
//            [--folder DIR] [--output FILE]
//
// Prints one tab-separated line per workload, store and size (workload,
// store, records, operations, median seconds, operations per second, and
// in the statistics build the file-system calls per operation: reads,
// writes, lock calls, other calls; then a note when the workload failed,
// and the bytes read and written per operation), and appends the same
// lines to FILE.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bench.h"

using namespace kbench;

namespace {

std::vector<std::string> Split(const std::string &text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

uint64_t Count(const std::string &text) {
  // Accepts 10000 as well as 1e4.
  return static_cast<uint64_t>(std::strtod(text.c_str(), nullptr));
}

int Usage() {
  std::fprintf(stderr,
               "usage: korbench [--sizes N,...] [--stores NAME,...] [--workloads GROUP,...]\n"
               "                [--repeats R] [--processes P] [--folder DIR] [--output FILE]\n"
               "stores: korbase korbase-m3 korbase-m3-1 sqlite lmdb bdb; groups: seq main big procs procs2\n"
               "(korbase-m3-1: mode 3 with LockTreeDepth=1 and MinDelay=1, four processes only)\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // A worker that died is reported by the run that started it; writing to
  // its pipe must not end the whole benchmark.
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "worker") == 0) return RunWorker(argc, argv);
  const StoreKind *all[] = {&KORBASE_EXCLUSIVE, &KORBASE_SHARED, &KORBASE_SHARED_ONE_RUNG,
                            &SQLITE_STORE, &LMDB_STORE, &BDB_STORE};
  Settings settings;
  settings.sizes = {10000, 100000};
  settings.stores.assign(std::begin(all), std::end(all));
  settings.folder = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (option == "--sizes") {
      settings.sizes.clear();
      for (const auto &s : Split(value)) settings.sizes.push_back(Count(s));
    } else if (option == "--stores") {
      settings.stores.clear();
      for (const auto &s : Split(value)) {
        const StoreKind *kind = nullptr;
        for (const StoreKind *k : all) {
          if (s == k->name) kind = k;
        }
        if (kind == nullptr) return Usage();
        settings.stores.push_back(kind);
      }
    } else if (option == "--workloads") {
      settings.workloads = Split(value);
    } else if (option == "--repeats") {
      settings.repeats = std::max(1, std::atoi(value.c_str()));
    } else if (option == "--processes") {
      settings.processes = std::max(1, std::atoi(value.c_str()));
    } else if (option == "--folder") {
      settings.folder = value;
    } else if (option == "--output") {
      settings.output = value;
    } else {
      return Usage();
    }
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  settings.helperPath = self;
  settings.folder = MakeFolder(settings.folder, "korbench." + std::to_string(getpid()));
  int rc = RunAll(settings);
  RemoveTree(settings.folder);
  return rc;
}

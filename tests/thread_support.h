// Pieces shared by the threaded tests: a thread's own handle on a dataset
// and the calls it makes through it, each returning what the library said.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/share_agent.h"
#include "korbase.h"
#include "support/test_support.h"

namespace threadtest {

using kortest::Str;

inline int16_t Create(const std::string &name, int16_t groupSize = 1024, int16_t initialGroups = 1,
                      const std::string &definitions = "$", int16_t keyLength = 20) {
  Str n(name), d(definitions);
  int16_t options = 0;
  return KorCreate(&n, &keyLength, &groupSize, &initialGroups, &options, &d);
}

inline int16_t Kill(const std::string &name) {
  Str n(name);
  return KorKill(&n);
}

// KorVal's report and code.
inline std::string Validate(const std::string &name, int16_t *code, int16_t option = 0) {
  Str n(name), report;
  *code = KorVal(&n, &report, &option);
  return report.bytes();
}

inline int16_t Fix(const std::string &name, int16_t mode = 0) {
  Str n(name);
  return KorFix(&n, &mode);
}

// One open of a dataset, used by one thread at a time.
class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (handle_ != 0) KorClose(&handle_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  int16_t Open(const std::string &name, int16_t mode, int16_t cache = 0) {
    Str n(name);
    return KorOpen(&n, &cache, &mode, &handle_);
  }
  int16_t Close() {
    int16_t code = KorClose(&handle_);
    if (code == KOR_OK) handle_ = 0;
    return code;
  }
  KorHandle &raw() { return handle_; }

  int16_t Put(const std::string &key, const std::string &bytes) {
    Str k(key), record(bytes);
    int16_t options = PUT_PACKED;
    return KorPut(&handle_, &k, &record, &options);
  }
  int16_t Delete(const std::string &key) {
    Str k(key);
    return KorDelete(&handle_, &k);
  }
  // A read of the primary key: its code, and the key found and the record
  // when there is one.
  struct Read {
    int16_t code = -1;
    std::string found, record;
  };
  Read Get(int options, const std::string &value = std::string(), int16_t keyNumber = 0) {
    Str v(value), found, primary, record;
    auto o = static_cast<int16_t>(options | RETURN_PACKED);
    Read r;
    r.code = KorGet(&handle_, &keyNumber, &o, &v, &found, &primary, &record);
    r.found = found.bytes();
    r.record = record.bytes();
    return r;
  }
  Read Find(const std::string &key) { return Get(GET_FIND, key); }
  int16_t Bof(int16_t keyNumber = 0) { return KorBOF(&handle_, &keyNumber); }

 private:
  KorHandle handle_ = 0;
};

// Runs body(i) on n threads at once, started together, and waits for all.
inline void RunThreads(int n, const std::function<void(int)> &body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(i);
    });
  }
  for (auto &t : threads) t.join();
}

}  // namespace threadtest

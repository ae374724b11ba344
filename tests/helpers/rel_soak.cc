// The soak: several processes share one dataset in mode 3 for a set time,
// each doing random puts, replacements, deletions, reads, walks and
// dictionary writes, and reopening now and then. Each process owns its own
// keys, so it knows exactly what each of them must hold and checks every
// read against that; reads of the other processes' keys and walks check
// what can be checked (answers and key order). At the end the parent checks
// the whole dataset against what the processes report, and its layout on
// disk, and prints the figures.
//
//   rel_soak FOLDER SECONDS PROCESSES [SEED]
//
// Exit status 0 when everything agreed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reliability_harness.h"

namespace {

using reltest::Str;

constexpr int KEYS_PER_PROCESS = 40;

struct Figures {
  long operations = 0;
  long faults = 0;      // exports that failed where they should not
  long mismatches = 0;  // answers that disagree with what must be there
  long reopens = 0;
};

std::string OwnKey(int process, int j) {
  char text[16];
  std::snprintf(text, sizeof text, "p%dk%02d", process, j);
  return text;
}

std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int16_t OpenShared(const std::string &name, KorHandle *handle) {
  int16_t code = KOR_BUSY;
  for (int attempt = 0; attempt < 50 && code != KOR_OK; ++attempt) {
    code = reltest::OpenDataset(name, MODE_SHARED_UPDATE, handle);
    if (code != KOR_OK) usleep(2000);
  }
  return code;
}

// What a key holds now, read back after an export failed, so that the
// model stays exact whatever the failure left.
bool ReadBack(KorHandle handle, const std::string &key, std::map<std::string, std::string> *own) {
  Str value(key), found, primary, record;
  int16_t k = 0, options = GET_FIND | RETURN_PACKED;
  int16_t code = KorGet(&handle, &k, &options, &value, &found, &primary, &record);
  if (code == KOR_OK) {
    (*own)[key] = record.bytes();
  } else if (code == KOR_NOT_FOUND) {
    own->erase(key);
  } else {
    return false;
  }
  return true;
}

int Child(const std::string &name, const std::string &folder, int process, double seconds,
          unsigned seed) {
  std::mt19937 rng(seed * 7919u + static_cast<unsigned>(process));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Figures f;
  std::map<std::string, std::string> own;  // key -> packed record
  std::map<std::string, std::string> dictionary;
  KorHandle handle = 0;
  // Every fault is named on the error stream, so that the figure can be
  // traced to its exports.
  auto fault = [&](const char *what, const std::string &key, int code) {
    ++f.faults;
    std::fprintf(stderr, "process %d: %s %s gives %d\n", process, what, key.c_str(), code);
  };
  if (OpenShared(name, &handle) != KOR_OK) return 3;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    ++f.operations;
    const int what = pick(100);
    const std::string key = OwnKey(process, pick(KEYS_PER_PROCESS));
    if (what < 40) {
      // Mostly short records, now and then one of several segments.
      size_t size = pick(10) == 0 ? 900 + pick(2000) : 10 + pick(200);
      std::string payload = reltest::Filler(size, pick(1000));
      std::string body = reltest::Packed({payload.substr(0, 1 + pick(3)), payload});
      Str k(key), r(body);
      int16_t options = PUT_PACKED;
      int16_t code = KorPut(&handle, &k, &r, &options);
      if (code == KOR_OK) {
        own[key] = body;
      } else {
        fault("put", key, code);
        if (!ReadBack(handle, key, &own)) fault("read back", key, -1);
      }
    } else if (what < 55) {
      Str k(key);
      int16_t code = KorDelete(&handle, &k);
      bool there = own.erase(key) > 0;
      if (code != (there ? KOR_OK : KOR_NOT_FOUND)) {
        fault("delete", key, code);
        if (!ReadBack(handle, key, &own)) fault("read back", key, -1);
      }
    } else if (what < 75) {
      Str value(key), found, primary, record;
      int16_t k = 0, options = GET_FIND | RETURN_PACKED;
      int16_t code = KorGet(&handle, &k, &options, &value, &found, &primary, &record);
      auto it = own.find(key);
      bool right = it == own.end() ? code == KOR_NOT_FOUND
                                   : code == KOR_OK && record.bytes() == it->second;
      if (!right) {
        ++f.mismatches;
        std::fprintf(stderr, "process %d: %s read back %d\n", process, key.c_str(), code);
      }
    } else if (what < 85) {
      // Another process's key: any answer but a failure will do.
      Str value(OwnKey(pick(8), pick(KEYS_PER_PROCESS))), found, primary, record;
      int16_t k = 0, options = GET_FIND | RETURN_PACKED;
      int16_t code = KorGet(&handle, &k, &options, &value, &found, &primary, &record);
      if (code != KOR_OK && code != KOR_NOT_FOUND) fault("read of another's key", "", code);
    } else if (what < 92) {
      // A walk from a random place: keys strictly ascending.
      Str start(OwnKey(pick(8), pick(KEYS_PER_PROCESS)));
      int16_t k = 0, options = GET_FIND | RETURN_KEYS;
      Str found, primary, record;
      KorGet(&handle, &k, &options, &start, &found, &primary, &record);
      std::string previous = reltest::Fold(primary.bytes());
      for (int i = 0; i < 20; ++i) {
        Str value(""), found2, primary2, record2;
        int16_t next = GET_NEXT | RETURN_KEYS;
        int16_t code = KorGet(&handle, &k, &next, &value, &found2, &primary2, &record2);
        if (code == KOR_NOT_FOUND) break;
        if (code != KOR_OK) {
          fault("walk", previous, code);
          break;
        }
        std::string now = reltest::Fold(primary2.bytes());
        if (!previous.empty() && now <= previous) {
          ++f.mismatches;
          std::fprintf(stderr, "process %d: walk went from %s to %s\n", process, previous.c_str(),
                       now.c_str());
        }
        previous = now;
      }
    } else if (what < 97) {
      std::string entry = "d" + key;
      std::string text = reltest::Filler(5 + pick(300), pick(1000));
      Str n(entry), t(text);
      int16_t written = KorWriteDict(&handle, &n, &t);
      if (written == KOR_OK) {
        dictionary[entry] = text;
      } else {
        fault("dictionary write", entry, written);
        // What the entry holds now is read back, as for records.
        Str probe(entry), now;
        int16_t find = 0;
        int16_t code = KorReadDict(&handle, &probe, &now, &find);
        if (code == KOR_OK) {
          dictionary[entry] = now.bytes();
        } else if (code == KOR_NOT_FOUND) {
          dictionary.erase(entry);
        } else {
          fault("dictionary read back", entry, code);
        }
      }
      Str again(entry), back;
      int16_t options = 0;
      auto it = dictionary.find(entry);
      int16_t code = KorReadDict(&handle, &again, &back, &options);
      if (it != dictionary.end() && (code != KOR_OK || back.bytes() != it->second)) ++f.mismatches;
    } else {
      KorClose(&handle);
      ++f.reopens;
      if (OpenShared(name, &handle) != KOR_OK) return 3;
    }
  }
  if (int16_t code = KorClose(&handle); code != KOR_OK) fault("close", name, code);
  std::string model;
  for (const auto &[key, body] : own) model += key + "\t" + Hex(body) + "\n";
  kortest::WriteFileBytes(folder + "/model." + std::to_string(process), model);
  std::string dict;
  for (const auto &[entry, text] : dictionary) dict += entry + "\t" + Hex(text) + "\n";
  kortest::WriteFileBytes(folder + "/dictionary." + std::to_string(process), dict);
  kortest::WriteFileBytes(folder + "/figures." + std::to_string(process),
                          std::to_string(f.operations) + " " + std::to_string(f.faults) + " " +
                              std::to_string(f.mismatches) + " " + std::to_string(f.reopens));
  return f.mismatches == 0 ? 0 : 2;
}

// Reads "key<TAB>hex" lines into a table of the model.
void LoadModel(const std::string &path, reltest::Table *table) {
  std::string text = kortest::ReadFileBytes(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t tab = text.find('\t', at), line = text.find('\n', at);
    if (tab == std::string::npos || line == std::string::npos) break;
    std::string key = text.substr(at, tab - at), hex = text.substr(tab + 1, line - tab - 1), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    table->Acknowledge(key, bytes, false);
    at = line + 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rel_soak FOLDER SECONDS PROCESSES [SEED]\n");
    return 64;
  }
  const std::string folder = argv[1];
  const double seconds = std::atof(argv[2]);
  const int processes = std::atoi(argv[3]);
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1u;
  if (processes < 1 || processes > 8) {
    std::fprintf(stderr, "rel_soak: 1 to 8 processes\n");
    return 64;
  }
  const std::string name = folder + "/soak";
  {
    Str n(name), d("X12$,$");
    int16_t k = 12, g = 2048, i = 4, o = 0;
    int16_t code = KorCreate(&n, &k, &g, &i, &o, &d);
    if (code != KOR_OK) {
      std::fprintf(stderr, "rel_soak: create gives %d\n", code);
      return 1;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) _exit(Child(name, folder, p, seconds, seed));
    children.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  reltest::Model model;
  Figures total;
  for (int p = 0; p < processes; ++p) {
    LoadModel(folder + "/model." + std::to_string(p), &model.records);
    LoadModel(folder + "/dictionary." + std::to_string(p), &model.dictionary);
    long ops = 0, faults = 0, mismatches = 0, reopens = 0;
    std::sscanf(kortest::ReadFileBytes(folder + "/figures." + std::to_string(p)).c_str(),
                "%ld %ld %ld %ld", &ops, &faults, &mismatches, &reopens);
    total.operations += ops;
    total.faults += faults;
    total.mismatches += mismatches;
    total.reopens += reopens;
  }
  // Every record's secondary value must have its entry, and every entry
  // its record.
  reltest::Contents contents = reltest::ReadContents(name, true);
  std::string wrong = reltest::Judge(contents, model, true);
  reltest::Layout layout = reltest::CheckLayout(name);
  bool valClean = !reltest::ValReportsDamage(name);
  std::printf("soak: %d processes, %.1f s, %ld operations (%.0f per second), %ld reopens, "
              "%ld faults seen, %ld wrong answers, %zu records at the end\n",
              processes, took, total.operations, total.operations / (took > 0 ? took : 1),
              total.reopens, total.faults, total.mismatches, contents.records.size());
  std::printf("soak: contents %s; layout %s%s; validation %s\n",
              wrong.empty() ? "match the processes' models" : wrong.c_str(),
              layout.damage.empty() ? "sound" : layout.damage.c_str(),
              layout.drift.empty() ? "" : (" (drift: " + layout.drift + ")").c_str(),
              valClean ? "clean" : "reports damage");
  const bool ok = failed == 0 && wrong.empty() && layout.damage.empty() && valClean &&
                  total.mismatches == 0;
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

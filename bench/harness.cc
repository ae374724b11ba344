// Records, permutations, the clock, folders and the results file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bench.h"

namespace kbench {
namespace {

// Each step can be undone (an addition, xor-shifts, multiplications by odd numbers), so two
// different inputs never give the same result. There is no hidden state: bodies and shuffles come
// out the same in every process.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A prime above every data set size used, so that multiplying by it
// permutes 0..count-1 for any count.
constexpr uint64_t PERMUTE_PRIME = 2147483647ULL;

size_t BodyLength(const Keyspace &space, uint64_t i) {
  if (!space.big) return SMALL_BODY;
  size_t lowest = BIG_MIN - 4 - KEY_BYTES;
  // The modulus is 18433, so a body has 2024 to 20456 bytes and the packed record BIG_MIN to
  // BIG_MAX, both ends included. The length hangs on i alone, so a new version of a record keeps
  // its size.
  return lowest + Mix(i ^ 0x5bd1e995ULL) % (BIG_MAX - BIG_MIN + 1);
}

void FillBody(uint64_t i, uint32_t version, uint8_t *out, size_t length) {
  uint64_t state = Mix(i * 2654435761ULL + version);
  size_t at = 0;
  while (at < length) {
    state = Mix(state);
    // The last step copies only what is left: a small body of 76 bytes takes nine full words and
    // then 4 bytes.
    size_t n = std::min<size_t>(8, length - at);
    std::memcpy(out + at, &state, n);
    at += n;
  }
}

// Low byte first, whatever the machine's byte order: 20456 (0x4FE8) is stored as E8 4F. Values
// must stay below 65536, which BIG_MAX ensures.
void Put16(uint8_t *p, size_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Three letters and 17 digits (numbers stay far below 10^17).
void Format(const char *prefix, uint64_t number, char out[KEY_BYTES + 1]) {
  // Room for the prefix, up to 20 digits of a 64-bit number and the terminator, although only the
  // first 20 characters are copied out.
  char text[48];
  std::snprintf(text, sizeof text, "%s%017llu", prefix, static_cast<unsigned long long>(number));
  std::memcpy(out, text, KEY_BYTES);
  out[KEY_BYTES] = 0;
}

}  // namespace

void MakeKey(uint64_t i, bool flip, char out[KEY_BYTES + 1]) {
  // Even records are stored as "Rec" and odd ones as "rec"; flip swaps the two, so record 4 is
  // looked up as "rec" and record 5 as "Rec".
  bool upper = ((i & 1) == 0) != flip;
  Format(upper ? "Rec" : "rec", i, out);
}

void MakeSecondary(const Keyspace &space, uint64_t i, char out[KEY_BYTES + 1]) {
  uint64_t n = space.count == 0 ? 1 : space.count;
  // The 128-bit product keeps large i from wrapping, which would break the permutation. With count
  // 10, records 0, 1 and 2 get the numbers 5, 2 and 9.
  uint64_t permuted = static_cast<uint64_t>((static_cast<unsigned __int128>(i) * PERMUTE_PRIME + 12345) % n);
  Format((i % 3 == 0) ? "SEC" : "Sec", permuted, out);
}

// The version reaches only the body, so replacing a record leaves its secondary value as it was.
// The body starts at offset 24, after both length words and the secondary value.
size_t MakeRecord(const Keyspace &space, uint64_t i, uint32_t version, std::vector<uint8_t> &out) {
  size_t body = BodyLength(space, i);
  size_t total = 4 + KEY_BYTES + body;
  out.resize(total);
  char secondary[KEY_BYTES + 1];
  MakeSecondary(space, i, secondary);
  Put16(out.data(), KEY_BYTES);
  std::memcpy(out.data() + 2, secondary, KEY_BYTES);
  Put16(out.data() + 2 + KEY_BYTES, body);
  FillBody(i, version, out.data() + 4 + KEY_BYTES, body);
  return total;
}

bool RecordMatches(const Keyspace &space, uint64_t i, uint32_t version, const uint8_t *bytes,
                   size_t length) {
  static thread_local std::vector<uint8_t> expected;
  size_t n = MakeRecord(space, i, version, expected);
  // The lengths are compared first, so memcmp never reads past the end of the store's bytes.
  return n == length && std::memcmp(expected.data(), bytes, n) == 0;
}

uint64_t KeyNumber(const char *key, size_t length) {
  if (length != KEY_BYTES) return UINT64_MAX;
  // Setting bit 0x20 turns 'R' into 'r' and leaves 'r' alone, so both letter cases pass.
  if ((key[0] | 0x20) != 'r' || (key[1] | 0x20) != 'e' || (key[2] | 0x20) != 'c') return UINT64_MAX;
  uint64_t v = 0;
  for (size_t k = 3; k < KEY_BYTES; ++k) {
    if (key[k] < '0' || key[k] > '9') return UINT64_MAX;
    v = v * 10 + static_cast<uint64_t>(key[k] - '0');
  }
  // Seventeen digits stay below 10^17, so a parsed number cannot overflow or be mistaken for
  // UINT64_MAX.
  return v;
}

std::vector<uint64_t> Shuffled(uint64_t count, uint64_t seed) {
  std::vector<uint64_t> order(count);
  for (uint64_t i = 0; i < count; ++i) order[i] = i;
  uint64_t state = Mix(seed);
  // A Fisher-Yates shuffle from the top: position i-1 swaps with one at or below it and is then
  // final. Counts of 0 and 1 skip the loop.
  for (uint64_t i = count; i > 1; --i) {
    state = Mix(state);
    uint64_t j = state % i;
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

double Now() {
  timespec ts;
  // The monotonic clock does not jump when the system time is set; only differences between two
  // calls mean anything.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sorts its own copy, so the caller's order survives. An even count averages the middle pair: 1,
// 2, 4, 10 gives 3.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void RemoveTree(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent *entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string child = path + "/" + entry->d_name;
      struct stat st;
      // lstat does not follow links, so a link to a folder is unlinked and the folder it points to
      // is left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  // Works only on an empty folder, hence after the children are gone.
  rmdir(path.c_str());
}

std::string MakeFolder(const std::string &parent, const std::string &name) {
  std::string path = parent + "/" + name;
  RemoveTree(path);
  mkdir(path.c_str(), 0755);
  return path;
}

bool FolderExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool CopyFile(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = out >= 0;
  static thread_local std::vector<char> buffer(1 << 20);
  while (ok) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    // A short write counts as a failure, just like a read error.
    ok = n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) == n;
  }
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

}  // namespace

bool CopyFolder(const std::string &from, const std::string &to) {
  DIR *dir = opendir(from.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  while (dirent *entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "__db.", 5) == 0) continue;
    std::string source = from + "/" + entry->d_name;
    struct stat st;
    // Also passes over "." and "..", subfolders and links.
    if (lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ok = ok && CopyFile(source, to + "/" + entry->d_name);
  }
  closedir(dir);
  return ok;
}

void AppendResult(const std::string &path, const Measurement &m) {
  double perSecond = m.seconds > 0 ? static_cast<double>(m.operations) / m.seconds : 0;
  char line[1024];
  // Averages a total over the operations of a run: 25000 reads in 10000 operations print as 2.500,
  // and a run without operations prints 0.
  auto per = [&](uint64_t calls) {
    return m.operations == 0 ? 0.0 : static_cast<double>(calls) / static_cast<double>(m.operations);
  };
  std::snprintf(line, sizeof line,
                "%s\t%s\t%llu\t%llu\t%.6f\t%.1f\t%.3f\t%.3f\t%.3f\t%.3f\t%s\t%.0f\t%.0f\t%.6f\t%.6f\t%d\n",
                m.workload.c_str(), m.store.c_str(), static_cast<unsigned long long>(m.size),
                static_cast<unsigned long long>(m.operations), m.seconds, perSecond,
                per(m.calls.reads), per(m.calls.writes), per(m.calls.locks), per(m.calls.other),
                m.note.c_str(), per(m.calls.bytesRead), per(m.calls.bytesWritten), m.fastest,
                m.slowest, m.runs);
  std::fputs(line, stdout);
  std::fflush(stdout);
  if (path.empty()) return;
  FILE *f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return;
  std::fputs(line, f);
  std::fclose(f);
}

}  // namespace kbench

// Pieces shared by the fuzz targets: a private folder for dataset files, a
// reader that cuts the input into parts, and counted strings that free
// themselves.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korbase.h"

namespace korfuzz {

// A folder of this process, made once and emptied between inputs.
inline const std::string &Folder() {
  static std::string folder = [] {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korfuzz.XXXXXX";
    char *made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return folder;
}

inline void RemoveSet(const std::string &base) {
  for (const char *ext : {".krd", ".krm", ".krf", ".krl", ".krm.tmp", ".krf.tmp"}) {
    unlink((base + ext).c_str());
  }
}

inline void WriteFile(const std::string &path, const uint8_t *bytes, size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(bytes, 1, size, f);
  std::fclose(f);
}

// Reads the input front to back.
struct Input {
  const uint8_t *p;
  size_t left;
  uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  // A part of at most max bytes, its length taken from the input.
  std::string Part(size_t max) {
    size_t n = Word();
    if (n > max) n = max;
    if (n > left) n = left;
    std::string out(reinterpret_cast<const char *>(p), n);
    p += n;
    left -= n;
    return out;
  }
  std::string Rest() {
    std::string out(reinterpret_cast<const char *>(p), left);
    p += left;
    left = 0;
    return out;
  }
};

// An owned String argument.
struct Str {
  KorStr s = nullptr;
  Str() = default;
  explicit Str(const std::string &bytes) {
    s = KorStrAlloc(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  ~Str() { KorStrFree(s); }
  Str(const Str &) = delete;
  Str &operator=(const Str &) = delete;
  std::string bytes() const { return s ? std::string(s, KorStrLen(s)) : std::string(); }
};

}  // namespace korfuzz

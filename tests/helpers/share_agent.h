// The record contents that the share_agent program writes, shared with the
// tests that check them. A record is a function of its key, its length and
// a seed, so a test that knows the last (length, seed) written under a key
// knows every byte the dataset must hold for it, and a reader that meets a
// record can tell a whole version from a mixture of two: the first eight
// bytes carry the seed and the length, the rest follows from them.
#pragma once

#include <cstdint>
#include <string>

namespace shareagent {

inline uint32_t Fnv(const std::string &bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Keys are written in lower case, so the key found by a read (which keeps
// the stored letter case) is the key written.
inline std::string Pattern(const std::string &key, uint32_t length, uint32_t seed) {
  std::string out(length, '\0');
  unsigned char head[8];
  for (int i = 0; i < 4; ++i) {
    head[i] = static_cast<unsigned char>(seed >> (8 * i));
    head[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  uint32_t x = (Fnv(key) ^ (seed * 2654435761u)) | 1u;
  for (uint32_t i = 0; i < length; ++i) {
    if (i < 8) {
      out[i] = static_cast<char>(head[i]);
      continue;
    }
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

constexpr int64_t SEED_MIXED = -1;       // the bytes are no version of the record
constexpr int64_t SEED_UNKNOWN = -2;     // too short to carry its seed

// The seed of a record read under key, SEED_MIXED when its bytes are not
// exactly Pattern(key, their length, the seed they carry).
inline int64_t SeedOf(const std::string &key, const std::string &bytes) {
  if (bytes.size() < 8) return SEED_UNKNOWN;
  uint32_t seed = 0, length = 0;
  for (int i = 0; i < 4; ++i) {
    seed |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    length |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
  }
  if (length != bytes.size()) return SEED_MIXED;
  return Pattern(key, length, seed) == bytes ? static_cast<int64_t>(seed) : SEED_MIXED;
}

// A record for a dataset whose definitions are "X20$,X20$,$": two keyed
// string fields that follow from the key and the seed (the first shared by
// many records, the second by none), then Pattern() as the third field.
inline std::string KeyedField(int which, const std::string &key, uint32_t seed) {
  return which == 1 ? "a" + std::to_string(seed % 5) : "b" + key + "." + std::to_string(seed % 100000);
}
inline std::string KeyedRecord(const std::string &key, uint32_t length, uint32_t seed) {
  std::string out;
  for (const std::string &f : {KeyedField(1, key, seed), KeyedField(2, key, seed), Pattern(key, length, seed)}) {
    out.push_back(static_cast<char>(f.size() & 0xFF));
    out.push_back(static_cast<char>(f.size() >> 8));
    out += f;
  }
  return out;
}
// The seed of a keyed record read under key, SEED_MIXED unless it is
// exactly KeyedRecord(key, its length, that seed).
inline int64_t KeyedSeedOf(const std::string &key, const std::string &bytes, uint32_t *length = nullptr) {
  std::string fields[3];
  size_t at = 0;
  for (std::string &f : fields) {
    if (at + 2 > bytes.size()) return SEED_MIXED;
    size_t n = static_cast<unsigned char>(bytes[at]) | (static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    if (at + 2 + n > bytes.size()) return SEED_MIXED;
    f = bytes.substr(at + 2, n);
    at += 2 + n;
  }
  int64_t seed = SeedOf(key, fields[2]);
  if (seed < 0 || at != bytes.size()) return SEED_MIXED;
  if (length != nullptr) *length = static_cast<uint32_t>(fields[2].size());
  const auto s = static_cast<uint32_t>(seed);
  return bytes == KeyedRecord(key, static_cast<uint32_t>(fields[2].size()), s) ? seed : SEED_MIXED;
}

}  // namespace shareagent

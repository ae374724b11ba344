// The records that the share_answers program writes and reads, shared with
// the test that checks its lines. A record has the definitions "X12$,$": its
// keyed value, then a payload that begins with its primary key, its
// writer's number and that writer's sequence number, followed by bytes
// that follow from those three; so a reader can tell a whole version from
// a damaged or mixed one, and which version it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace shareanswers {

constexpr int KEYS = 120;   // K0000 to K0119
constexpr int VALUES = 6;   // T0 to T5

inline std::string KeyName(int k) {
  char text[16];
  std::snprintf(text, sizeof text, "K%04d", k);
  return text;
}

inline std::string ValueName(int v) { return "T" + std::to_string(v); }

// The payload of version seq of key by writer: at least its head, padded to
// length with bytes that follow from the head.
inline std::string Payload(const std::string &key, int writer, long long seq, uint32_t length) {
  std::string out = key + " " + std::to_string(writer) + " " + std::to_string(seq) + " ";
  uint32_t x = 2166136261u;
  for (unsigned char c : out) x = (x ^ c) * 16777619u;
  x |= 1u;
  while (out.size() < length) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>('a' + (x >> 27)));
  }
  return out;
}

struct Version {
  std::string value;
  int writer = -1;
  long long seq = -1;
};

// Splits a packed record into its value and payload and checks the payload
// against the primary key it was returned under. false when the bytes are
// no whole version of that key's record.
inline bool ParseRecord(const std::string &primary, const std::string &record, Version *version) {
  auto field = [&](size_t *at, std::string *out) {
    if (*at + 2 > record.size()) return false;
    const size_t length = static_cast<unsigned char>(record[*at]) | static_cast<unsigned char>(record[*at + 1]) << 8;
    if (*at + 2 + length > record.size()) return false;
    *out = record.substr(*at + 2, length);
    *at += 2 + length;
    return true;
  };
  size_t at = 0;
  std::string value, payload;
  if (!field(&at, &value) || !field(&at, &payload) || at != record.size()) return false;
  version->value = value;
  char key[32] = {};
  int writer = -1;
  long long seq = -1;
  if (std::sscanf(payload.c_str(), "%31s %d %lld", key, &writer, &seq) != 3) return false;
  version->writer = writer;
  version->seq = seq;
  return primary == key && Payload(key, writer, seq, static_cast<uint32_t>(payload.size())) == payload;
}

}  // namespace shareanswers

// The journal's checksum, computed eight bytes at a time (and, where the
// processor multiplies without carries, 64 bytes at a time), against the
// classic byte-at-a-time CRC-32: journals written by earlier builds (and by
// the Windows library) must keep checking out.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "files/journal.h"

namespace {

uint32_t ByteAtATime(const uint8_t *p, size_t count, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

TEST(JournalChecksum, IsTheClassicCrc32) {
  EXPECT_EQ(kor::Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(kor::Crc32("", 0), 0u);
  std::mt19937 random(20);
  std::vector<uint8_t> bytes(33000 + 64);
  for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
  // Every length around the 8-byte steps, at every alignment, and the
  // lengths of a group or a header with its record head.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  // Around the 16- and 64-byte steps of the wide form, and a 32 KB group
  // with its record head.
  for (size_t n = 47; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {1068u, 1084u, 4096u, 4112u, 4113u, 32768u, 32784u, 32789u}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t at = 0; at < 8; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << n << " at " << at);
      EXPECT_EQ(kor::Crc32(bytes.data() + at, n), ByteAtATime(bytes.data() + at, n));
    }
  }
  // A checksum carried on over a second stretch is that of both at once.
  for (size_t cut : {0u, 3u, 16u, 1000u}) {
    const uint32_t first = kor::Crc32(bytes.data(), cut);
    EXPECT_EQ(kor::Crc32(bytes.data() + cut, 4096 - cut, first), ByteAtATime(bytes.data(), 4096)) << cut;
  }
}

}  // namespace

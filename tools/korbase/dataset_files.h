// The files of a dataset, named as the library names them, and what the
// tool reads from them directly: their sizes and how full the groups are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korcli {

struct DatasetFiles {
  std::string data, map, firstKey, lock;
};

// The name up to its last dot, when the text from that dot on is at most
// four bytes, with the dot and the first two characters after it giving
// the extensions' prefix (".kr" filling what a shorter extension leaves
// open); otherwise the whole name followed by .krd, .krm, .krf and .krl.
DatasetFiles DeriveFiles(const std::string &name);

// -1 when the file is absent.
int64_t FileSizeOf(const std::string &path);

// Fill levels of the live groups (slots 1 to groupCount of the data file),
// read from the used-bytes word at offset 2 of each group.
struct GroupFill {
  static constexpr int BUCKETS = 10;  // 0-9 %, 10-19 %, ..., 90-100 %
  uint32_t buckets[BUCKETS] = {};
  uint32_t groups = 0;     // live groups read
  uint32_t damaged = 0;    // used-bytes word below 10 or above the group size
  uint32_t missing = 0;    // live groups the data file is too short to hold
  uint64_t usedBytes = 0;  // over the groups read
};
bool ReadGroupFill(const std::string &dataPath, uint32_t groupSize, uint32_t liveGroups,
                   GroupFill &fill, std::string &error);

// Why the files are not a dataset ("" when the map file begins with a
// dataset header: the signature and a group size the library accepts).
std::string NotADataset(const DatasetFiles &files);

// The live groups recorded in a map file's header, or 0.
uint32_t MapLiveGroups(const std::string &mapPath);

// The group size recorded in a map file's header, or 0 when it cannot be
// read or is outside 1024 to 32768.
uint32_t MapGroupSize(const std::string &mapPath);

}  // namespace korcli

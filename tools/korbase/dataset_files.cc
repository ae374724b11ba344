#include "dataset_files.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace korcli {

DatasetFiles DeriveFiles(const std::string &name) {
  std::string stem = name;
  std::string prefix = ".kr";
  // The extension is looked for in the last part of the path only.
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && name.size() - dot <= 4) {
    stem = name.substr(0, dot);
    std::string given = name.substr(dot, name.size() - dot - 1);
    prefix.replace(0, given.size(), given);
  }
  return DatasetFiles{stem + prefix + "d", stem + prefix + "m", stem + prefix + "f",
                      stem + prefix + "l"};
}

int64_t FileSizeOf(const std::string &path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return -1;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

bool ReadGroupFill(const std::string &dataPath, uint32_t groupSize, uint32_t liveGroups,
                   GroupFill &fill, std::string &error) {
  fill = GroupFill{};
  if (groupSize < 1024) {
    error = "the group size is not known";
    return false;
  }
  std::ifstream in(dataPath, std::ios::binary);
  if (!in) {
    error = "cannot read " + dataPath;
    return false;
  }
  for (uint32_t slot = 0; slot < liveGroups; ++slot) {
    unsigned char word[4];
    in.seekg(static_cast<std::streamoff>(slot) * groupSize);
    if (!in.read(reinterpret_cast<char *>(word), 4)) {
      fill.missing = liveGroups - slot;
      break;
    }
    uint32_t used = word[2] | (static_cast<uint32_t>(word[3]) << 8);
    ++fill.groups;
    if (used < 10 || used > groupSize) {
      ++fill.damaged;
      continue;
    }
    fill.usedBytes += used;
    uint32_t bucket = used * 10 / groupSize;
    if (bucket >= GroupFill::BUCKETS) bucket = GroupFill::BUCKETS - 1;
    ++fill.buckets[bucket];
  }
  return true;
}

std::string NotADataset(const DatasetFiles &files) {
  std::ifstream in(files.map, std::ios::binary);
  if (!in) return "there is no map file " + files.map;
  char header[14] = {};
  if (!in.read(header, sizeof header)) return "its map file " + files.map + " is too short";
  // The signature as the library compares it: up to its zero byte, letter
  // case ignored.
  std::string signature(header, strnlen(header, 8));
  for (char &c : signature)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (signature != "KORBS20" && signature != "KORBASE")
    return "its map file " + files.map + " does not begin with a dataset signature";
  if (MapGroupSize(files.map) == 0) return "its map file " + files.map + " holds no group size";
  return "";
}

uint32_t MapLiveGroups(const std::string &mapPath) {
  std::ifstream in(mapPath, std::ios::binary);
  unsigned char header[16];
  if (!in.read(reinterpret_cast<char *>(header), sizeof header)) return 0;
  return header[14] | (static_cast<uint32_t>(header[15]) << 8);
}

uint32_t MapGroupSize(const std::string &mapPath) {
  std::ifstream in(mapPath, std::ios::binary);
  unsigned char header[14];
  if (!in.read(reinterpret_cast<char *>(header), sizeof header)) return 0;
  uint32_t size = header[12] | (static_cast<uint32_t>(header[13]) << 8);
  return size >= 1024 && size <= 32768 ? size : 0;
}

}  // namespace korcli

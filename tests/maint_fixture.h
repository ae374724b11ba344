// Pieces shared by the information, validation and rebuild tests: datasets
// made through the library or byte by byte, records stored and read back
// through the index, and the files' bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/group.h"
#include "index/insert.h"
#include "index/remove.h"
#include "index/search.h"
#include "korbase.h"
#include "dataset/dataset.h"
#include "index/sync.h"
#include "support/status_print.h"
#include "support/test_support.h"

namespace kortest {

// The file set of a dataset named dir/stem.
struct DatasetFiles {
  std::string name;
  std::string Data() const { return name + ".krd"; }
  std::string Map() const { return name + ".krm"; }
  std::string FirstKey() const { return name + ".krf"; }
};

inline int16_t Create(const std::string &name, int16_t keyLength, int16_t groupSize,
                      int16_t initialGroups, int16_t options, const std::string &definitions) {
  Str n(name);
  Str d(definitions);
  return KorCreate(&n, &keyLength, &groupSize, &initialGroups, &options, &d);
}

// An open dataset, closed when the object goes.
struct Opened {
  KorHandle handle = 0;
  int16_t code = -1;
  Opened(const std::string &name, int16_t mode, int16_t cache = 0) {
    Str n(name);
    code = KorOpen(&n, &cache, &mode, &handle);
  }
  ~Opened() { Close(); }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  kor::DatasetControlBlock *block() const { return kor::BlockOf(handle); }
  int16_t Close() {
    if (code != 0 || handle == 0) return 0;
    int16_t result = KorClose(&handle);
    handle = 0;
    return result;
  }
};

inline kor::MapHeader ReadHeader(const std::string &mapPath) {
  kor::MapHeader header{};
  std::string bytes = ReadFileBytes(mapPath);
  std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
  return header;
}

inline void WriteHeader(const std::string &mapPath, const kor::MapHeader &header) {
  std::string bytes = ReadFileBytes(mapPath);
  if (bytes.size() < sizeof header) bytes.resize(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  WriteFileBytes(mapPath, bytes);
}

// The group table that follows the header in a map file.
inline std::vector<uint32_t> ReadTable(const std::string &mapPath) {
  std::string bytes = ReadFileBytes(mapPath);
  std::vector<uint32_t> table;
  for (size_t at = kor::MAP_HEADER_SIZE; at + 4 <= bytes.size(); at += 4) {
    table.push_back(kor::Get32(reinterpret_cast<const uint8_t *>(bytes.data()) + at));
  }
  return table;
}

inline std::string Slot(const std::string &dataPath, uint32_t slot, uint16_t groupSize) {
  std::string bytes = ReadFileBytes(dataPath);
  size_t at = static_cast<size_t>(slot - 1) * groupSize;
  if (at >= bytes.size()) return std::string();
  return bytes.substr(at, groupSize);
}

// ---- Records through the index ---------------------------------------------

// The record data stored under a key: recognisable bytes of a given length.
inline std::string RecordData(const std::string &key, size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    data[i] = static_cast<char>('a' + (key[key.size() - 1] + i * 7) % 26);
  }
  if (length >= key.size()) std::memcpy(data.data(), key.data(), key.size());
  return data;
}

inline std::string IndexKey(const std::string &key) {
  return std::string(1, static_cast<char>(kor::PRIMARY_KEY_PREFIX)) + key;
}

inline int16_t StoreKey(kor::DatasetControlBlock *block, const std::string &key, size_t length) {
  std::string indexKey = IndexKey(key);
  std::string data = RecordData(key, length);
  return kor::Code(kor::StoreRecord(block, reinterpret_cast<const uint8_t *>(indexKey.c_str()),
                                    reinterpret_cast<const uint8_t *>(data.data()),
                                    static_cast<uint16_t>(data.size()), kor::StoreRule::kAny));
}

inline int16_t DeleteKey(kor::DatasetControlBlock *block, const std::string &key) {
  std::string indexKey = IndexKey(key);
  return kor::Code(kor::DeleteRecord(block, reinterpret_cast<const uint8_t *>(indexKey.c_str())));
}

struct WalkedRecord {
  std::string key;   // without the prefix byte
  std::string data;  // the pieces joined
  int pieces = 0;
};

// Every record in index order, from a walk over all entries with NextEntry.
// A record's pieces must follow each other, numbered 1, 2, ... and -n, or be
// one whole entry; anything else fails the test.
inline std::vector<WalkedRecord> WalkRecords(kor::DatasetControlBlock *block) {
  std::vector<WalkedRecord> records;
  const uint8_t lowest[2] = {1, 0};
  kor::Found step = kor::FindKey(block, lowest);
  EXPECT_EQ(kor::Code(step.status), 0) << "the search for the start failed";
  int expectPiece = 0;  // 0: a new record starts
  for (int guard = 0; guard < 1000000; ++guard) {
    step = kor::NextEntry(block);
    const uint8_t *entry = step.entry;
    if (entry == nullptr) break;
    std::string key(reinterpret_cast<const char *>(kor::EntryKey(entry)), kor::EntryKeyLength(entry));
    std::string data(reinterpret_cast<const char *>(kor::EntryData(entry)),
                     kor::EntryDataLength(entry));
    auto segment = static_cast<int16_t>(kor::EntrySegment(entry));
    if (expectPiece == 0) {
      EXPECT_TRUE(segment == -1 || segment == 1) << "record " << key.substr(1) << " starts with "
                                                 << segment;
      records.push_back({key.substr(1), data, 1});
      expectPiece = segment == 1 ? 2 : 0;
    } else {
      EXPECT_EQ(records.back().key, key.substr(1));
      EXPECT_TRUE(segment == expectPiece || segment == -expectPiece)
          << "piece " << expectPiece << " of " << key.substr(1) << " is " << segment;
      records.back().data += data;
      ++records.back().pieces;
      expectPiece = segment > 0 ? expectPiece + 1 : 0;
    }
  }
  EXPECT_EQ(kor::Code(step.status), 0) << "the walk ended on a status";
  EXPECT_EQ(expectPiece, 0) << "the last record's pieces did not end";
  return records;
}

// The records a walk must find: key -> data.
using Expected = std::map<std::string, std::string>;

inline void ExpectRecords(kor::DatasetControlBlock *block, const Expected &expected) {
  std::vector<WalkedRecord> walked = WalkRecords(block);
  ASSERT_EQ(walked.size(), expected.size());
  size_t i = 0;
  for (const auto &[key, data] : expected) {
    EXPECT_EQ(walked[i].key, key) << "at position " << i;
    EXPECT_EQ(walked[i].data, data) << "record " << key;
    ++i;
  }
}

// A deterministic shuffle, so that splits happen all over the index and the
// group table's order differs from the slots' order.
inline std::vector<int> Shuffled(int count, uint32_t seed) {
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  for (int i = count - 1; i > 0; --i) {
    seed = seed * 1103515245u + 12345u;
    int j = static_cast<int>((seed >> 8) % static_cast<uint32_t>(i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

inline std::string KeyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "K%04d", i);
  return key;
}

// Forces the buffered group, the header and the group table to the files.
inline void Flush(kor::DatasetControlBlock *block) { ASSERT_EQ(kor::WriteBack(block, kor::WriteBackScope::kAll), kor::Status::kOk); }

// ---- Hand-made file sets -----------------------------------------------------

struct HandEntry {
  uint16_t segment;
  std::string key;
  std::string data;
};

// A group of groupSize bytes holding the entries in the order given.
inline std::string MakeGroup(uint16_t groupSize, const std::vector<HandEntry> &entries) {
  std::string group(groupSize, '\0');
  auto *g = reinterpret_cast<uint8_t *>(group.data());
  size_t at = kor::GROUP_HEADER;
  for (const HandEntry &e : entries) {
    size_t length = 5 + e.key.size() + e.data.size();
    kor::Put16(g + at, static_cast<uint16_t>(length));
    kor::Put16(g + at + 2, e.segment);
    g[at + 4] = static_cast<uint8_t>(e.key.size());
    std::memcpy(g + at + 5, e.key.data(), e.key.size());
    std::memcpy(g + at + 5 + e.key.size(), e.data.data(), e.data.size());
    at += length;
  }
  kor::Put16(g + 2, static_cast<uint16_t>(at + kor::TERMINATOR_SIZE));
  return group;
}

// A header as create writes it, with the key-definition note "<keyLength+3>,<definitions>".
inline kor::MapHeader MakeHeader(uint16_t groupSize, uint16_t groupCount, uint16_t spareGroups,
                                 uint16_t keyLength, const std::string &definitions) {
  kor::MapHeader h{};
  std::memcpy(h.signature, "KORBS20", 8);
  h.groupSize = groupSize;
  h.groupCount = groupCount;
  h.groupTableOffset = kor::GROUP_TABLE_OFFSET;
  h.firstKeyRecordSize = static_cast<uint16_t>(std::min(keyLength + 3, 255));
  h.initialGroups = static_cast<uint16_t>(groupCount + spareGroups);
  h.spareGroups = spareGroups;
  h.notesCapacity = kor::NOTES_CAPACITY;
  std::string data = std::to_string(h.firstKeyRecordSize) + "," + definitions;
  size_t at = 0;
  h.notes[at++] = 4;
  std::memcpy(h.notes + at, kor::KEY_DEFINITION_NOTE, 4);
  at += 4;
  h.notes[at++] = static_cast<uint8_t>(data.size());
  std::memcpy(h.notes + at, data.data(), data.size());
  at += data.size();
  h.notesUsed = static_cast<int16_t>(at + 1);
  return h;
}

inline std::string HeaderBytes(const kor::MapHeader &h) {
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

inline std::string TableBytes(const std::vector<uint32_t> &table) {
  std::string bytes(table.size() * 4, '\0');
  for (size_t i = 0; i < table.size(); ++i) {
    kor::Put32(reinterpret_cast<uint8_t *>(bytes.data()) + 4 * i, table[i]);
  }
  return bytes;
}

// Writes a map file (header and table) and a data file of the given slots;
// no first-key file.
inline void WriteFileSet(const DatasetFiles &files, const kor::MapHeader &header,
                         const std::vector<uint32_t> &table, const std::vector<std::string> &slots) {
  WriteFileBytes(files.Map(), HeaderBytes(header) + TableBytes(table));
  std::string data;
  for (const std::string &s : slots) data += s;
  WriteFileBytes(files.Data(), data);
  std::filesystem::remove(files.FirstKey());
}

inline std::string EmptyGroup(uint16_t groupSize) { return MakeGroup(groupSize, {}); }

// The names of the files in a folder, to show that nothing was left behind.
inline std::vector<std::string> FolderNames(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kortest

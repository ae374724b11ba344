// A hand-made dataset for tests below the public interface: writes a file
// set with the exact layouts of the map header, the group table, empty
// groups and (optionally) the first-key and lock files, and opens it into a
// control block the way an open would leave it, without going through the
// open code itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "support/test_support.h"

namespace kortest {

struct DatasetShape {
  uint16_t groupSize = 1024;
  uint16_t initialGroups = 1;       // slots made; groupCount 1, the rest spare
  uint16_t keyLength = 40;          // firstKeyRecordSize = min(keyLength + 3, 255)
  uint16_t firstKeyRecordSize = 0;  // when nonzero, used as it is
  bool firstKeyFile = true;
  bool lockFile = true;
  bool shared = false;              // open flags 0x42 and sharedMode, else 0x12
  bool writable = true;
  uint16_t cacheKilobytes = 0;
  uint32_t groupCacheKilobytes = 0;  // copies of whole groups (modes 0 and 1)
  std::string name = "ds";          // base name inside the folder
};

// The four paths of a file set whose base path (folder and name) is given.
struct DatasetPaths {
  std::string data, map, firstKey, lock;
};
DatasetPaths PathsOf(const std::string &base);

// The header a fresh dataset of that shape has.
kor::MapHeader MakeHeader(const DatasetShape &shape);

// Writes the file set at base: the header, a table of initialGroups entries
// (1, then 0s), initialGroups empty groups, as many zero first-key records.
void WriteDatasetFiles(const std::string &base, const DatasetShape &shape);
// Writes a header and table as given (for shapes no create makes).
void WriteMapFile(const std::string &path, const kor::MapHeader &header,
                  const std::vector<uint32_t> &table);

// Opens the file set into a zero-filled control block (allocated with the
// library's allocator, so the library's own close may free it). nullptr
// when a file cannot be opened.
kor::DatasetControlBlock *OpenFixtureBlock(const std::string &base, const DatasetShape &shape);
// Closes the block's files and frees its buffer, table, cache and itself.
void CloseFixtureBlock(kor::DatasetControlBlock *block);

// A file set in its own folder, opened; closed and removed with the object.
class FixtureDataset {
 public:
  explicit FixtureDataset(const DatasetShape &shape = DatasetShape());
  ~FixtureDataset();
  FixtureDataset(const FixtureDataset &) = delete;
  FixtureDataset &operator=(const FixtureDataset &) = delete;

  kor::DatasetControlBlock *block() const { return block_; }
  const std::string &base() const { return base_; }
  DatasetPaths paths() const { return PathsOf(base_); }
  const DatasetShape &shape() const { return spec_; }
  // Another control block on the same files, opened with the same DatasetShape.
  kor::DatasetControlBlock *OpenAnother() const { return OpenFixtureBlock(base_, spec_); }
  // Closes and opens the block again, from what the files hold now.
  void Reopen();

 private:
  TempDir dir_;
  DatasetShape spec_;
  std::string base_;
  kor::DatasetControlBlock *block_ = nullptr;
};

// What the files hold, read without the library.
kor::MapHeader ReadMapHeader(const std::string &mapPath);
std::vector<uint32_t> ReadGroupTable(const std::string &mapPath, uint32_t entries);
std::string ReadSlotBytes(const std::string &path, uint32_t slot, uint32_t size);
// Gives a file open in a block a new length, as another process would; false
// when the system refused.
bool SetOpenFileLength(kor::FileHandle file, uint32_t length);

// Builds group bytes: entries are (segment, key, data) in the order given.
struct EntrySpec {
  uint16_t segment;
  std::string key;
  std::string data;
};
std::vector<uint8_t> MakeGroup(uint16_t groupSize, const std::vector<EntrySpec> &entries);

// A record as the groups hold it: its key and its data reassembled from
// its segments.
struct StoredRecord {
  std::string key;
  std::string data;
};
// Reads the dataset's files (not the block's memory) and checks that they
// are consistent with each other and with the block's header copy (so run
// it after a write-back): the header on disk equals the copy; the live
// table entries name exactly the slots 1 to groupCount with top bytes 0 and
// the spare entries are 0; the data, first-key and map files have the
// lengths the table implies; every live group passes the library's group
// check, only a sole group is empty, and every first-key record matches its
// group's first entry; entries ascend over the whole table and form whole
// segment chains; recordCount counts those records. Returns "" or the first
// problem found; fills records (in key order) when given.
std::string CheckDatasetFiles(kor::DatasetControlBlock *block, std::vector<StoredRecord> *records = nullptr);

}  // namespace kortest

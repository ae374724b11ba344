#include "api/open_table.h"

#include "store/lifecycle.h"

namespace kor {
namespace {

struct OpenEntry {
  uint32_t processToken;
  KorHandle datasetHandle;
};

// Private to the process; used by one thread at a time.
struct OpenDatasetTable {
  int count;
  OpenEntry entries[OPEN_DATASET_CAPACITY];
} gTable;

int FindEntry(KorHandle handle) {
  if (handle == 0) return -1;
  uint32_t token = plat::ProcessToken();
  for (int i = 0; i < gTable.count; ++i) {
    if (gTable.entries[i].datasetHandle == handle && gTable.entries[i].processToken == token) {
      return i;
    }
  }
  return -1;
}

}  // namespace

int AddOpenDataset(KorHandle handle) {
  if (gTable.count >= OPEN_DATASET_CAPACITY) return 1;
  gTable.entries[gTable.count] = {plat::ProcessToken(), handle};
  ++gTable.count;
  return 0;
}

int RemoveOpenDataset(KorHandle handle) {
  int i = FindEntry(handle);
  if (i < 0) return 1;
  for (; i + 1 < gTable.count; ++i) gTable.entries[i] = gTable.entries[i + 1];
  gTable.entries[gTable.count - 1] = {};
  --gTable.count;
  return 0;
}

bool IsOpenDataset(KorHandle handle) { return FindEntry(handle) >= 0; }

int OpenDatasetCount() { return gTable.count; }

int16_t CloseAllDatasets() {
  int16_t result = 0;
  uint32_t token = plat::ProcessToken();
  for (int i = gTable.count - 1; i >= 0; --i) {
    OpenEntry entry = gTable.entries[i];
    if (entry.processToken == token && entry.datasetHandle != 0) {
      int16_t code = CloseDataset(BlockOf(entry.datasetHandle));
      // Walking from the back, the last failure seen is the one nearest
      // the front of the table.
      if (code != 0) result = code;
    }
    gTable.entries[i] = {};
  }
  gTable.count = 0;
  return result;
}

}  // namespace kor

#include "api/open_table.h"

#include <atomic>

#include "store/lifecycle.h"

namespace kor {
namespace {

struct OpenEntry {
  uint32_t processToken;
  KorHandle datasetHandle;
};

// Private to the process and shared by its threads: every look-up, addition
// and removal holds tableMutex, for a scan and a few stores only.
struct OpenDatasetTable {
  plat::Mutex mutex;
  int count = 0;
  OpenEntry entries[OPEN_DATASET_CAPACITY] = {};
};
constinit OpenDatasetTable gTable;

// The block's user word: 0 when no export works on the dataset, else the
// token of the thread whose export does. It is taken and tested only under
// the table's lock and given back by its owner alone, so a load and a store
// take it; the release and acquire orders hand the block's memory over from
// one thread's export to the next.
std::atomic_ref<uintptr_t> UserOf(DatasetControlBlock *block) {
  return std::atomic_ref<uintptr_t>(block->user);
}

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

void RemoveAt(int i) {
  for (; i + 1 < gTable.count; ++i) gTable.entries[i] = gTable.entries[i + 1];
  gTable.entries[gTable.count - 1] = {};
  --gTable.count;
}

}  // namespace

int AddOpenDataset(KorHandle handle) {
  plat::MutexLock lock(gTable.mutex);
  if (gTable.count >= OPEN_DATASET_CAPACITY) return 1;
  gTable.entries[gTable.count] = {plat::ProcessToken(), handle};
  ++gTable.count;
  return 0;
}

int RemoveOpenDataset(KorHandle handle) {
  plat::MutexLock lock(gTable.mutex);
  int i = FindEntry(handle);
  if (i < 0) return 1;
  RemoveAt(i);
  return 0;
}

bool IsOpenDataset(KorHandle handle) {
  plat::MutexLock lock(gTable.mutex);
  return FindEntry(handle) >= 0;
}

int OpenDatasetCount() {
  plat::MutexLock lock(gTable.mutex);
  return gTable.count;
}

DatasetUse &DatasetUse::operator=(DatasetUse &&other) noexcept {
  if (this != &other) {
    Release();
    block_ = other.block_;
    status_ = other.status_;
    outermost_ = other.outermost_;
    other.block_ = nullptr;
    other.outermost_ = false;
  }
  return *this;
}

DatasetUse::DatasetUse(DatasetUse &&other) noexcept { *this = std::move(other); }

void DatasetUse::Release() {
  if (block_ != nullptr && outermost_) UserOf(block_).store(0, std::memory_order_release);
  block_ = nullptr;
  outermost_ = false;
}

DatasetUse UseDataset(const KorHandle *handle) {
  DatasetUse use;
  if (handle == nullptr || *handle == 0) return use;
  uintptr_t me = plat::ThreadToken();
  plat::MutexLock lock(gTable.mutex);
  if (FindEntry(*handle) < 0) return use;
  DatasetControlBlock *block = BlockOf(*handle);
  uintptr_t user = UserOf(block).load(std::memory_order_acquire);
  if (user != 0 && user != me) {
    use.status_ = KOR_BUSY;
    return use;
  }
  if (user == 0) UserOf(block).store(me, std::memory_order_relaxed);
  use.block_ = block;
  use.status_ = KOR_OK;
  use.outermost_ = user == 0;
  return use;
}

int ListedShortLockOffsets(const KorHandle *handle) {
  if (handle == nullptr) return 0;
  plat::MutexLock lock(gTable.mutex);
  return FindEntry(*handle) >= 0 ? BlockOf(*handle)->shortLockOffsets : 0;
}

int16_t CloseUsedDataset(DatasetUse &use) {
  if (use.block_ == nullptr) return use.status_;
  if (!use.outermost_) return KOR_BUSY;
  DatasetControlBlock *block = use.block_;
  use.block_ = nullptr;
  use.outermost_ = false;
  RemoveOpenDataset(HandleOf(block));
  return CloseDataset(block);
}

// Walks the entries from the last to the first, closing each dataset of
// this process. A dataset that another thread is using at this moment (a
// thread still running while the process unloads the library) is left to
// it: closing would free the block under that thread's export.
int16_t CloseAllDatasets() {
  int16_t result = 0;
  uint32_t token = plat::ProcessToken();
  uintptr_t me = plat::ThreadToken();
  int next = OPEN_DATASET_CAPACITY;
  for (;;) {
    DatasetControlBlock *block = nullptr;
    {
      plat::MutexLock lock(gTable.mutex);
      if (next > gTable.count) next = gTable.count;
      while (block == nullptr && --next >= 0) {
        OpenEntry entry = gTable.entries[next];
        if (entry.processToken != token || entry.datasetHandle == 0) {
          RemoveAt(next);  // not ours to close (never made in this process)
          continue;
        }
        uintptr_t user = UserOf(BlockOf(entry.datasetHandle)).load(std::memory_order_acquire);
        if (user != 0 && user != me) continue;
        block = BlockOf(entry.datasetHandle);
        RemoveAt(next);
      }
    }
    if (block == nullptr) break;
    int16_t code = CloseDataset(block);
    // Walking from the back, the last failure seen is the one nearest the
    // front of the table.
    if (code != 0) result = code;
  }
  return result;
}

}  // namespace kor

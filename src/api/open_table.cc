#include "api/open_table.h"

#include <atomic>

#include "dataset/lifecycle.h"

namespace kor {
namespace {

// One slot of the table. A slot keeps its place while it is listed, so a
// look-up needs no lock: it finds the slot by its handle, takes the slot's
// user word, and then checks that the slot still lists that handle. The
// block is touched only after both, and a close takes the same word before
// it unlists the slot and frees the block, so no look-up ever reaches a
// freed block.
struct OpenEntry {
  std::atomic<KorHandle> datasetHandle{0};  // 0: a free slot
  std::atomic<uint32_t> processToken{0};
  // 0, or the token of the thread whose export is using the dataset.
  std::atomic<uintptr_t> user{0};
  uint64_t order = 0;  // when it was added, for CloseAllDatasets
};

// Private to the process and shared by its threads. Additions and removals
// hold the mutex; look-ups and uses do not.
struct OpenDatasetTable {
  plat::Mutex mutex;
  int count = 0;                   // entries listed (under the mutex)
  uint64_t added = 0;              // entries ever added (under the mutex)
  std::atomic<int> slotsInUse{0};  // no entry lies at this index or above
  OpenEntry entries[OPEN_DATASET_CAPACITY];
};
constinit OpenDatasetTable gTable;

// The slot listing the handle for this process, or nullptr.
OpenEntry *FindEntry(KorHandle handle, uint32_t token) {
  if (handle == 0) return nullptr;
  int slots = gTable.slotsInUse.load(std::memory_order_acquire);
  for (int i = 0; i < slots; ++i) {
    OpenEntry &entry = gTable.entries[i];
    if (entry.datasetHandle.load(std::memory_order_acquire) == handle &&
        entry.processToken.load(std::memory_order_relaxed) == token) {
      return &entry;
    }
  }
  return nullptr;
}

// Under the mutex. The slot is emptied before its user word is given back,
// so a look-up that takes the word afterwards finds the slot no longer
// listing its handle.
void Unlist(OpenEntry *entry) {
  entry->processToken.store(0, std::memory_order_relaxed);
  entry->datasetHandle.store(0, std::memory_order_release);
  --gTable.count;
}

// Under the mutex: lists the handle, its user word set to user. nullptr
// when the table is full.
OpenEntry *Add(KorHandle handle, uintptr_t user) {
  if (gTable.count >= OPEN_DATASET_CAPACITY) return nullptr;
  // The first free slot whose word nobody holds: a look-up that raced with
  // the slot's last close may still hold it for a moment.
  int slots = gTable.slotsInUse.load(std::memory_order_relaxed);
  int i = 0;
  while (i < slots && (gTable.entries[i].datasetHandle.load(std::memory_order_relaxed) != 0 ||
                       gTable.entries[i].user.load(std::memory_order_acquire) != 0)) {
    ++i;
  }
  if (i == OPEN_DATASET_CAPACITY) return nullptr;
  OpenEntry &entry = gTable.entries[i];
  entry.order = ++gTable.added;
  entry.user.store(user, std::memory_order_relaxed);
  entry.processToken.store(plat::ProcessToken(), std::memory_order_relaxed);
  entry.datasetHandle.store(handle, std::memory_order_release);
  if (i == slots) gTable.slotsInUse.store(slots + 1, std::memory_order_release);
  ++gTable.count;
  return &entry;
}

}  // namespace

bool AddOpenDataset(KorHandle handle) {
  plat::MutexLock lock(gTable.mutex);
  return Add(handle, 0) != nullptr;
}

DatasetUse ListUsedDataset(DatasetControlBlock *block) {
  DatasetUse use;
  plat::MutexLock lock(gTable.mutex);
  OpenEntry *entry = Add(HandleOf(block), plat::ThreadToken());
  if (entry == nullptr) return use;
  use.block_ = block;
  use.entry_ = entry;
  use.status_ = Status::kOk;
  use.outermost_ = true;
  return use;
}

bool RemoveOpenDataset(KorHandle handle) {
  plat::MutexLock lock(gTable.mutex);
  OpenEntry *entry = FindEntry(handle, plat::ProcessToken());
  if (entry == nullptr) return false;
  Unlist(entry);
  return true;
}

bool IsOpenDataset(KorHandle handle) { return FindEntry(handle, plat::ProcessToken()) != nullptr; }

int OpenDatasetCount() {
  plat::MutexLock lock(gTable.mutex);
  return gTable.count;
}

DatasetUse &DatasetUse::operator=(DatasetUse &&other) noexcept {
  if (this != &other) {
    Release();
    block_ = other.block_;
    entry_ = other.entry_;
    status_ = other.status_;
    outermost_ = other.outermost_;
    other.block_ = nullptr;
    other.entry_ = nullptr;
    other.outermost_ = false;
  }
  return *this;
}

DatasetUse::DatasetUse(DatasetUse &&other) noexcept { *this = std::move(other); }

void DatasetUse::Release() {
  if (entry_ != nullptr && outermost_) {
    static_cast<OpenEntry *>(entry_)->user.store(0, std::memory_order_release);
  }
  block_ = nullptr;
  entry_ = nullptr;
  outermost_ = false;
}

DatasetUse UseDataset(const KorHandle *handle) {
  DatasetUse use;
  if (handle == nullptr || *handle == 0) return use;
  const KorHandle value = *handle;
  const uint32_t token = plat::ProcessToken();
  OpenEntry *entry = FindEntry(value, token);
  if (entry == nullptr) return use;
  const uintptr_t me = plat::ThreadToken();
  uintptr_t user = 0;
  if (!entry->user.compare_exchange_strong(user, me, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
    // Taken already: by this thread's outer export (a call from a message
    // that its long operation dispatched), which shares its use, or by
    // another thread.
    if (user != me) {
      use.status_ = Status::kBusy;
      return use;
    }
  } else if (entry->datasetHandle.load(std::memory_order_acquire) != value ||
             entry->processToken.load(std::memory_order_relaxed) != token) {
    // Closed between the look-up and the take: not listed any more.
    entry->user.store(0, std::memory_order_release);
    return use;
  }
  use.block_ = BlockOf(value);
  use.entry_ = entry;
  use.status_ = Status::kOk;
  use.outermost_ = user == 0;
  return use;
}

int ListedShortLockOffsets(const KorHandle *handle) {
  if (handle == nullptr) return 0;
  // Under the mutex a listed block cannot be freed: every close unlists its
  // block under it first.
  plat::MutexLock lock(gTable.mutex);
  return FindEntry(*handle, plat::ProcessToken()) != nullptr ? BlockOf(*handle)->shortLockOffsets : 0;
}

Status CloseUsedDataset(DatasetUse &use) {
  if (use.block_ == nullptr) return use.status_;
  if (!use.outermost_) return Status::kBusy;
  DatasetControlBlock *block = use.block_;
  auto *entry = static_cast<OpenEntry *>(use.entry_);
  {
    plat::MutexLock lock(gTable.mutex);
    Unlist(entry);
  }
  use.Release();
  return CloseDataset(block);
}

// Closes the datasets of this process from the last added to the first. A
// dataset that another thread is using at this moment (a thread still
// running while the process unloads the library) is left to it: closing
// would free the block under that thread's export.
Status CloseAllDatasets() {
  Status result = Status::kOk;
  const uint32_t token = plat::ProcessToken();
  const uintptr_t me = plat::ThreadToken();
  uint64_t below = UINT64_MAX;
  for (;;) {
    DatasetControlBlock *block = nullptr;
    {
      plat::MutexLock lock(gTable.mutex);
      OpenEntry *latest = nullptr;
      int slots = gTable.slotsInUse.load(std::memory_order_relaxed);
      for (int i = 0; i < slots; ++i) {
        OpenEntry &entry = gTable.entries[i];
        if (entry.datasetHandle.load(std::memory_order_relaxed) == 0 || entry.order >= below) continue;
        if (entry.processToken.load(std::memory_order_relaxed) != token) {
          Unlist(&entry);  // not ours to close (never made in this process)
          continue;
        }
        if (latest == nullptr || entry.order > latest->order) latest = &entry;
      }
      if (latest == nullptr) break;
      below = latest->order;
      uintptr_t user = 0;
      if (latest->user.compare_exchange_strong(user, me, std::memory_order_acquire) || user == me) {
        block = BlockOf(latest->datasetHandle.load(std::memory_order_relaxed));
        Unlist(latest);
        if (user == 0) latest->user.store(0, std::memory_order_release);
      }
    }
    if (block == nullptr) continue;
    // From the back, the last failure seen is the one nearest the front.
    result = FirstFailure(CloseDataset(block), result);
  }
  return result;
}

}  // namespace kor

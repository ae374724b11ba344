// The process's table of open datasets, through which every handle a caller
// passes is validated, and the use that keeps a dataset to one thread at a
// time.
#pragma once

#include "dataset/dataset.h"

namespace kor {

// Lists a handle for this process, no thread using it: false when the table
// is full. Takes it out again: false when it was not listed.
bool AddOpenDataset(KorHandle handle);
bool RemoveOpenDataset(KorHandle handle);
bool IsOpenDataset(KorHandle handle);
Status CloseAllDatasets();
int OpenDatasetCount();

// One export's use of a listed dataset. While it lasts the dataset belongs
// to the calling thread: an export of another thread on the same handle is
// refused with KOR_BUSY instead of working on the block beside it. A use
// made again by the thread that holds one (an export called from a message
// that a long operation dispatched) shares the outer use; only the outermost
// one gives the dataset back.
class DatasetUse {
 public:
  DatasetUse() = default;
  DatasetUse(DatasetUse &&other) noexcept;
  DatasetUse &operator=(DatasetUse &&other) noexcept;
  DatasetUse(const DatasetUse &) = delete;
  DatasetUse &operator=(const DatasetUse &) = delete;
  ~DatasetUse() { Release(); }

  explicit operator bool() const { return block_ != nullptr; }
  DatasetControlBlock *block() const { return block_; }
  // kOk with a block; else kBadDatasetNumber (not listed for this
  // process) or kBusy (in use by another thread).
  Status status() const { return status_; }
  void Release();

 private:
  friend DatasetUse UseDataset(const KorHandle *handle);
  friend DatasetUse ListUsedDataset(DatasetControlBlock *block);
  friend Status CloseUsedDataset(DatasetUse &use);
  DatasetControlBlock *block_ = nullptr;
  void *entry_ = nullptr;  // the table's slot, whose user word this use holds
  Status status_ = Status::kBadDatasetNumber;
  bool outermost_ = false;
};

// Finds the handle in the table and takes the dataset for the calling
// thread, checking that it is still listed once taken, so that no other
// thread can close the block between the two. Takes no lock: one atomic
// exchange on the way in, one store on the way out.
[[nodiscard]] DatasetUse UseDataset(const KorHandle *handle);

// Lists a block that the calling thread has just opened, already in use by
// it, so that no other thread's call (one with a stale handle of the same
// value, say) can take it before the open has finished with it. An empty
// use when the table is full.
[[nodiscard]] DatasetUse ListUsedDataset(DatasetControlBlock *block);

// The shortLockOffsets flag of a listed dataset (0 when not listed), read
// under the table's lock without taking the dataset: it is set at open and
// never changes, and KorHash needs nothing else of the block.
int ListedShortLockOffsets(const KorHandle *handle);

// Takes the dataset out of the table, then closes it (CloseDataset, which
// frees the block): in that order, so that no other thread finds a freed
// block listed. The use ends with it. A use inside another of the same
// thread cannot close the block under the outer one: kBusy.
Status CloseUsedDataset(DatasetUse &use);

}  // namespace kor

/*
 * Resolves a handle to its block only if listed, without taking the dataset.
 */
#include "api/call_frame.h"

#include "api/open_table.h"

namespace kor {

DatasetControlBlock *ListedBlock(const KorHandle *handle) {
  if (handle == nullptr || *handle == 0 || !IsOpenDataset(*handle)) return nullptr;
  return BlockOf(*handle);
}

}  // namespace kor

// Copies of whole groups kept in memory (files/group_cache.h): one part of
// the dataset's control block (dataset/dataset.h).
#pragma once

#include <cstdint>

#include "format/owned.h"

namespace kor {

// A copy of one group.
struct GroupCopy {
  uint32_t slot = 0;        // 0: the place holds no copy
  uint32_t generation = 0;  // the block's groupCopyGeneration when taken
  bool checked = false;     // the bytes passed CheckGroup
  OwnedBytes bytes;
};

struct GroupCopies {
  // The budget this open took, the table of copies once made, the size of
  // each copy, and the generation of copies that still hold (raised to drop
  // them all at once).
  uint32_t groupCacheKilobytes;
  OwnedArray<GroupCopy> groupCopies;
  uint16_t groupCopySize;
  uint32_t groupCopyGeneration;
};

}  // namespace kor

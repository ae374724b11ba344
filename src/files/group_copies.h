// Copies of whole groups kept in memory (files/group_cache.h): one part of
// the dataset's control block (dataset/dataset.h).
#pragma once

#include <cstdint>

#include "format/owned.h"

namespace kor {

// The offsets of a group's entries in key order, taken by the check of its
// bytes (index/group.h): a search halves over them instead of hopping from
// length word to length word. `at` holds `count` of them when `held`.
struct EntryOffsets {
  OwnedArray<uint16_t> at;
  uint16_t count = 0;
  bool held = false;
};

// A copy of one group.
struct GroupCopy {
  uint32_t slot = 0;        // 0: the place holds no copy
  uint32_t generation = 0;  // the block's groupCopyGeneration when taken
  bool checked = false;     // the bytes passed CheckGroup
  OwnedBytes bytes;
  // The copy's entry offsets, when a check took them (only with checked).
  EntryOffsets offsets;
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

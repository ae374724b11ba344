// The first-key cache: a sorted sample of groups and their first keys that
// narrows a search before any read.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"

namespace kor {

// What a group's new first key means for the groups after it: kInserted when
// the group came in before them (a split), so that their numbers move up one.
enum class CacheShift { kNone, kInserted };
void CachePut(DatasetControlBlock *block, uint32_t group, const uint8_t *entry, CacheShift shift);
uint16_t CacheFind(DatasetControlBlock *block, uint32_t group);
void CacheNarrow(DatasetControlBlock *block, const uint8_t *key, int32_t *low, int32_t *high);
// Drops the element of one group (by its logical number) from the cache.
void CacheDrop(DatasetControlBlock *block, uint32_t group);
void CacheRenumber(DatasetControlBlock *block, uint32_t group);
void CacheFree(DatasetControlBlock *block);

}  // namespace kor

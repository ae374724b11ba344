// The first-key cache: a sorted sample of groups and their first keys that
// narrows a search before any read.
#pragma once

#include <cstdint>

#include "index/index_state.h"

namespace kor {

// What a group's new first key means for the groups after it: kInserted when
// the group came in before them (a split), so that their numbers move up one.
enum class CacheShift { kNone, kInserted };
void CachePut(IndexState *block, uint32_t group, const uint8_t *entry, CacheShift shift);
uint16_t CacheFind(IndexState *block, uint32_t group);
void CacheNarrow(IndexState *block, const uint8_t *key, int32_t *low, int32_t *high);
// Drops the element of one group (by its logical number) from the cache.
void CacheDrop(IndexState *block, uint32_t group);
void CacheRenumber(IndexState *block, uint32_t group);
void CacheFree(IndexState *block);

}  // namespace kor

// What the searches of one open keep between steps: the cache of groups'
// first keys (index/cache.h), the copy of the first-key file
// (index/first_keys.h), and what they learned of the first-key file and
// the groups' order. One part of the index layer's state
// (index/index_state.h); how the counters keep them right is told in
// dataset/sharing.h.
#pragma once

#include <cstdint>

#include "format/owned.h"
#include "format/status.h"
#include "platform/platform.h"

namespace kor {

struct IndexCaches {
  // The first-key cache: the budget this open took, its capacity and use
  // in elements, and the elements.
  uint16_t cacheKilobytes;
  uint16_t cacheCapacity;
  uint16_t cacheCount;
  OwnedBytes cacheArray;
  uint16_t cacheElementSize;
  // The first-key file's bytes as read from firstKeyImageFile (empty: not
  // loaded); in the shared modes checked against the file once the
  // counters moved (index/first_keys.h).
  OwnedBytes firstKeyImage;
  uint32_t firstKeyImageSize;
  plat::FileHandle firstKeyImageFile;
  // Whether the counters moved since the copy was read.
  uint16_t firstKeyImageStale;
  // The first-key file disagreed with the groups or could not be read: the
  // searches of this open bisect over the groups themselves. Writers still
  // keep its records.
  uint16_t firstKeysDistrusted;
  // The order of the groups' first keys was checked for this value of
  // structureCount (orderChecked set), with orderCheckResult as the verdict.
  uint16_t orderChecked;
  Status orderCheckResult;
  uint32_t orderCheckedStructure;
};

}  // namespace kor

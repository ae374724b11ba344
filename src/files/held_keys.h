// The key locks that one open holds (files/key_lock.h): one part of the
// dataset's control block (dataset/dataset.h).
#pragma once

#include <cstdint>

#include "format/layout.h"
#include "format/owned.h"

namespace kor {

struct HeldKey {
  uint32_t hash = 0;       // 0 = free slot
  OwnedArray<char> key;    // the normalised, upper-cased key, zero-ended
};

struct HeldKeys {
  uint16_t heldKeyCount;
  HeldKey heldKeys[HELD_KEY_SLOTS];
};

}  // namespace kor

// The allocation wrapper through which every engine allocation goes.
#include <cstdlib>

#include "platform/fault.h"
#include "platform/platform.h"

namespace kor::plat {

// A request for 0 bytes gets a unique 1-byte block, never nullptr, so that
// nullptr always means "out of memory" to the caller.
void *MemAlloc(size_t size, bool zero) {
  if (FaultInjected(FaultKind::kAlloc)) return nullptr;
  if (size == 0) size = 1;
  return zero ? std::calloc(1, size) : std::malloc(size);
}

// Resizing to 0 keeps a 1-byte block rather than freeing, for the same
// reason; on failure the old block stays valid.
void *MemRealloc(void *block, size_t size) {
  if (FaultInjected(FaultKind::kAlloc)) return nullptr;
  if (size == 0) size = 1;
  return std::realloc(block, size);
}

void MemFree(void *block) { std::free(block); }

}  // namespace kor::plat

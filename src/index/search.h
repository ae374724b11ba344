// Key search over the groups and the dataset's one cursor.
#pragma once

#include <cstdint>

#include "store/dataset.h"

namespace kor {

// Each returns an entry in the group buffer, or nullptr. An entry pointer is
// valid until the next group read, insertion or deletion.
uint8_t *FindKey(DatasetControlBlock *block, const uint8_t *key);
int16_t SearchGroups(DatasetControlBlock *block, const uint8_t *key);
uint8_t *CurrentEntry(DatasetControlBlock *block);
uint8_t *NextEntry(DatasetControlBlock *block);
uint8_t *PrevEntry(DatasetControlBlock *block);

}  // namespace kor

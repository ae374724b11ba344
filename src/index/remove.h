// Deleting records from the groups and removing groups that became empty.
#pragma once

#include <cstdint>

#include "store/dataset.h"

namespace kor {

int16_t DeleteRecord(DatasetControlBlock *block, const uint8_t *key);
int16_t RemoveEmptyGroup(DatasetControlBlock *block);

}  // namespace kor

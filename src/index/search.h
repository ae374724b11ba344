// Key search over the groups and the dataset's one cursor.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"

namespace kor {

// Each returns an entry in the group buffer, or nullptr. An entry pointer is
// valid until the next group read, insertion or deletion.
uint8_t *FindKey(DatasetControlBlock *block, const uint8_t *key);
int16_t SearchGroups(DatasetControlBlock *block, const uint8_t *key);
uint8_t *CurrentEntry(DatasetControlBlock *block);
uint8_t *NextEntry(DatasetControlBlock *block);
uint8_t *PrevEntry(DatasetControlBlock *block);
// Whether the table names each group once, with a slot of the data file,
// and the groups' first keys ascend: 0, or KOR_BAD_FILE or
// ERR_BAD_TABLE_ENTRY for a damaged dataset. Kept for the value of
// structureCount it was made for. A search that misses a key asks it, so
// that a miss in a damaged dataset is reported as damage.
int16_t CheckGroupOrder(DatasetControlBlock *block);

}  // namespace kor

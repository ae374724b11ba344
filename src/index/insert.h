// Storing records in the groups: insertion at the cursor, segmentation of
// long records, and the split of a full group.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"

namespace kor {

enum : int { STORE_ANY = 0, STORE_REFUSE_EXISTING = 1, STORE_REFUSE_MISSING = 2 };

int16_t StoreRecord(DatasetControlBlock *block, const uint8_t *key, const uint8_t *data,
                    uint16_t length, int mode);
int16_t InsertRecord(DatasetControlBlock *block, const uint8_t *key, const uint8_t *data,
                     uint16_t length, uint16_t firstSegment);
int16_t SplitGroup(DatasetControlBlock *block);
int16_t ReopenFiles(DatasetControlBlock *block, int resize);
uint32_t SetFileSize(FileHandle file, uint32_t length);

}  // namespace kor

// The key-definition text: storing it at create, parsing it into the key
// descriptors at open, measuring it, and taking secondary keys from records.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"

namespace kor {

int16_t StoreKeyDefinitions(DatasetControlBlock *block, const char *text);
int16_t ParseKeyDefinitions(DatasetControlBlock *block, const char *noteText);
int16_t MeasureKeyDefinitions(const char *text, uint32_t length, uint16_t *blankSize,
                              uint16_t *fieldCount, uint16_t *secondaryKeys);
// record: a length-prefixed PackedRecord (may be nullptr). target 0 fills
// the oldEntry values, 1 the newEntry values and checks them.
int16_t ExtractSecondaryKeys(KeyDescriptor *table, int16_t keyCount, const uint8_t *record,
                             const char *text, int target);

}  // namespace kor

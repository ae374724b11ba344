// The per-key workers behind KorGet and KorMovePtr: each key keeps its own
// place in its descriptor's position text.
#pragma once

#include <cstdint>

#include "store/dataset.h"

namespace kor {

// Outputs are zero-ended buffers of 256 bytes; either may be nullptr.
int16_t FindByKey(DatasetControlBlock *block, int keyNumber, const uint8_t *value,
                  uint8_t *primaryKey);
int16_t NextByKey(DatasetControlBlock *block, int keyNumber, uint8_t *keyFound,
                  uint8_t *primaryKey);
int16_t PreviousByKey(DatasetControlBlock *block, int keyNumber, uint8_t *keyFound,
                      uint8_t *primaryKey);
int16_t CurrentByKey(DatasetControlBlock *block, int keyNumber, uint8_t *keyFound,
                     uint8_t *primaryKey);
int16_t ReadRecordInto(DatasetControlBlock *block, const uint8_t *primaryKey, void *structure);
// The descriptor of a key number, or nullptr when it is not a key.
KeyDescriptor *DescriptorOf(DatasetControlBlock *block, int keyNumber);
// Sets a key's place before its first entry, or after its last one.
void PlaceBeforeFirst(KeyDescriptor *key);
void PlaceAfterLast(KeyDescriptor *key);

}  // namespace kor

// Packing a caller's structure into a PackedRecord and back.
//
// A length-prefixed PackedRecord is one owned block holding a u16 total T
// and then T bytes; a record of 0 bytes is no block at all.
#pragma once

#include <cstdint>

#include "format/owned.h"

namespace kor {

int16_t PackRecord(const void *structure, const char *format, OwnedBytes *result);
int16_t UnpackRecord(const uint8_t *record, const char *format, void *structure);
void AlignAndCopy(uint32_t size, uint8_t **structure, uint8_t **buffer, uint32_t count,
                  int direction);

}  // namespace kor

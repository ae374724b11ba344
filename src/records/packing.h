// Packing a caller's structure into a PackedRecord and back.
//
// A length-prefixed PackedRecord is a heap block (plat::MemAlloc) holding a
// u16 total T and then T bytes; its owner releases it with plat::MemFree.
#pragma once

#include <cstdint>

namespace kor {

int16_t PackRecord(const void *structure, const char *format, uint8_t **result);
int16_t UnpackRecord(const uint8_t *record, const char *format, void *structure);
void AlignAndCopy(uint32_t size, uint8_t **structure, uint8_t **buffer, uint32_t count,
                  int direction);

}  // namespace kor

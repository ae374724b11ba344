// Packing a caller's structure into a PackedRecord and back.
//
// A length-prefixed PackedRecord is one owned block holding a u16 total T
// and then T bytes; a record of 0 bytes is no block at all.
#pragma once

#include <cstdint>

#include "format/owned.h"
#include "format/status.h"

namespace kor {

// *result holds the packed structure, or nothing when the format names no
// field (or on failure).
Status PackRecord(const void *structure, const char *format, OwnedBytes *result);
Status UnpackRecord(const uint8_t *record, const char *format, void *structure);
// Unpacks the packed bytes of a String (length bytes) by format into values;
// a record that ends inside a field is a bad parameter.
Status DecodeValues(const uint8_t *packed, uint32_t length, const char *format, void *values);

// What AlignAndCopy does once the structure's cursor is aligned: nothing
// more, copy count elements from the structure into the buffer (packing), or
// from the buffer into the structure (unpacking). Both cursors then advance.
enum class CopyDirection { kAlignOnly, kPack, kUnpack };
void AlignAndCopy(uint32_t size, uint8_t **structure, uint8_t **buffer, uint32_t count,
                  CopyDirection direction);

}  // namespace kor

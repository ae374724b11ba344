// The per-key workers behind KorGet and KorMovePtr: each key keeps its own
// place in its descriptor's position text.
#pragma once

#include <cstdint>

#include "fields/fields_state.h"
#include "format/owned.h"
#include "format/status.h"

namespace kor {

// Outputs are zero-ended buffers of 256 bytes; either may be nullptr.
Status FindByKey(FieldsState *block, int keyNumber, const uint8_t *value,
                 uint8_t *primaryKey);
Status NextByKey(FieldsState *block, int keyNumber, uint8_t *keyFound,
                 uint8_t *primaryKey);
Status PreviousByKey(FieldsState *block, int keyNumber, uint8_t *keyFound,
                     uint8_t *primaryKey);
Status CurrentByKey(FieldsState *block, int keyNumber, uint8_t *keyFound,
                    uint8_t *primaryKey);
// Whether a record (a PackedRecord with its length word, or nullptr for one
// of 0 bytes) holds value as its value of the secondary key keyNumber; true
// too when that cannot be told (a record that does not follow the
// definitions, which its unpacking reports).
bool RecordHoldsValue(FieldsState *block, int keyNumber, const uint8_t *value, const uint8_t *record);
// Reads the record of the primary key: a PackedRecord with its length word
// that the caller frees, or nullptr for one of 0 bytes. With a secondary
// keyNumber (above 0) the record must hold value for that key: one that
// does not is a damaged index (kBadFile).
Status FetchRecordOf(FieldsState *block, const uint8_t *primaryKey, OwnedBytes *record,
                     int keyNumber = 0, const uint8_t *value = nullptr);
// The descriptor of a key number, or nullptr when it is not a key.
KeyDescriptor *DescriptorOf(FieldsState *block, int keyNumber);
// Sets a key's place before its first entry, or after its last one.
void PlaceBeforeFirst(KeyDescriptor *key);
void PlaceAfterLast(KeyDescriptor *key);

}  // namespace kor

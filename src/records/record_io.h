// Reading whole records out of the index (joining their segments) and keeping
// the secondary entries of a record in step.
#pragma once

#include <cstdint>

#include "store/dataset.h"

namespace kor {

void ClearKeyEntries(KeyDescriptor *table, int16_t keyCount);
// On success *record is a length-prefixed PackedRecord, or nullptr for a
// record of 0 bytes.
int16_t FetchRecord(DatasetControlBlock *block, const uint8_t *indexKey, uint8_t **record);
int16_t ReadRecordImage(DatasetControlBlock *block, uint8_t **record, const uint8_t *entry);
int16_t UpdateSecondaryIndex(DatasetControlBlock *block, int removeOld, int addNew);

}  // namespace kor

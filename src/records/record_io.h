// Reading whole records out of the index (joining their segments) and keeping
// the secondary entries of a record in step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/dataset.h"

namespace kor {

void ClearKeyEntries(KeyDescriptor *table, int16_t keyCount);
// On success *record is a length-prefixed PackedRecord, or nullptr for a
// record of 0 bytes.
int16_t FetchRecord(DatasetControlBlock *block, const uint8_t *indexKey, uint8_t **record);
int16_t ReadRecordImage(DatasetControlBlock *block, uint8_t **record, const uint8_t *entry);
int16_t UpdateSecondaryIndex(DatasetControlBlock *block, int removeOld, int addNew);

// Copies a key argument, cut at its first zero byte, into out (capacity
// bytes) and ends it with a zero byte. False, leaving out empty, when the key
// is longer than capacity - 1 bytes.
bool CopyKeyArgument(const KorStr *arg, uint8_t *out, size_t capacity);
// Takes the caller's primary key, normalised, into descriptor 0's newEntry:
// KOR_INVALID_KEY when it is empty, too long or holds the separator.
int16_t TakePrimaryKey(DatasetControlBlock *block, const KorStr *keyArg);

}  // namespace kor

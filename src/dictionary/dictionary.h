// Dictionary entries: named texts kept in the index under their own prefix,
// walked with the dataset's one cursor.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"

namespace kor {

// entryKey: DICTIONARY_PREFIX and the name, zero-ended.
Status WriteDictEntry(DatasetControlBlock *block, const uint8_t *entryKey, const uint8_t *text,
                      uint16_t textLength);
Status DeleteDictEntry(DatasetControlBlock *block, const uint8_t *entryKey);
// Step to the next or previous index entry, whatever its prefix: its key
// (prefix included, zero-ended) goes to key (256 bytes). The text, a
// length-prefixed block or nothing for 0 bytes, is read only for a
// dictionary entry.
Status NextDictEntry(DatasetControlBlock *block, uint8_t *key, OwnedBytes *text);
Status PreviousDictEntry(DatasetControlBlock *block, uint8_t *key, OwnedBytes *text);

// The dictionary exports' work on a dataset the calling thread has taken,
// with the caller's arguments; each ends with the write-back it owes the
// caller.
int16_t RunWriteDict(DatasetControlBlock *block, KorStr *name, KorStr *text);
int16_t RunReadDict(DatasetControlBlock *block, KorStr *name, KorStr *text, int16_t *options);
int16_t RunDeleteDict(DatasetControlBlock *block, KorStr *name);
int16_t RunSetDictBof(DatasetControlBlock *block);

}  // namespace kor

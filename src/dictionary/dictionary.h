// Dictionary entries: named texts kept in the index under their own prefix,
// walked with the dataset's one cursor.
#pragma once

#include <cstdint>
#include <optional>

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

// What a read of the dictionary asks for: the entry of the name given, or
// the next or previous entry of the walk; with namesOnly, no text.
enum class DictStep { kByName, kNext, kPrevious };
struct DictRead {
  DictStep step = DictStep::kByName;
  bool namesOnly = false;
};
// The read that KorReadDict's options word asks for: DICT_NEXT before
// DICT_PREVIOUS, and the bits that name nothing ignored.
DictRead DecodeDictOptions(uint16_t word);

// The dictionary exports' work on a dataset the calling thread has taken,
// with the caller's arguments; each ends with the write-back it owes the
// caller, refusals included.
Status RunWriteDict(DatasetControlBlock *block, KorStr *name, KorStr *text);
// No request: an argument was missing, refused with kBadParameterValue.
Status RunReadDict(DatasetControlBlock *block, KorStr *name, KorStr *text,
                   std::optional<DictRead> request);
Status RunDeleteDict(DatasetControlBlock *block, KorStr *name);
Status RunSetDictBof(DatasetControlBlock *block);

}  // namespace kor

// Dictionary entries: named texts kept in the index under their own prefix,
// walked with the dataset's one cursor.
#pragma once

#include <cstdint>
#include <optional>

#include "format/owned.h"
#include "format/status.h"
#include "korbase.h"
#include "records/records_state.h"

namespace kor {

// entryKey: DICTIONARY_PREFIX and the name, zero-ended.
Status WriteDictEntry(RecordsState *state, const uint8_t *entryKey, const uint8_t *text,
                      uint16_t textLength);
Status DeleteDictEntry(RecordsState *state, const uint8_t *entryKey);
// Step to the next or previous index entry, whatever its prefix: its key
// (prefix included, zero-ended) goes to key (256 bytes). The text, a
// length-prefixed block or nothing for 0 bytes, is read only for a
// dictionary entry.
Status NextDictEntry(RecordsState *state, uint8_t *key, OwnedBytes *text);
Status PreviousDictEntry(RecordsState *state, uint8_t *key, OwnedBytes *text);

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
Status RunWriteDict(RecordsState *state, KorStr *name, KorStr *text);
// No request: an argument was missing, refused with kBadParameterValue.
Status RunReadDict(RecordsState *state, KorStr *name, KorStr *text,
                   std::optional<DictRead> request);
Status RunDeleteDict(RecordsState *state, KorStr *name);
Status RunSetDictBof(RecordsState *state);

}  // namespace kor

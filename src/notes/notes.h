// Named notes in the notes area of the map header.
#pragma once

#include <cstdint>

#include "format/status.h"
#include "korbase.h"
#include "records/records_state.h"

namespace kor {

// name: normalised bytes. A data length of 0 deletes the note.
Status WriteNoteEntry(RecordsState *state, const uint8_t *name, uint32_t nameLength,
                      const uint8_t *data, uint32_t dataLength);
// With nameLength 0, lists the names separated by commas. buffer holds at
// least notesCapacity bytes; the data is followed by a zero byte.
Status ReadNoteEntry(const MapCopy *copy, const uint8_t *name, uint32_t nameLength,
                     uint8_t *buffer, uint32_t *outLength);

// The notes exports' work on a dataset the calling thread has taken, with
// the caller's arguments; each ends with the write-back it owes the caller.
Status RunWriteNote(RecordsState *state, KorStr *name, KorStr *text);
Status RunReadNote(RecordsState *state, KorStr *name, KorStr *text);

}  // namespace kor

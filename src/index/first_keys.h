// The first-key file held in memory. In modes 0 and 1 no other process can
// write the dataset, so the whole file is read once and every search bisects
// in memory; each write of a record goes to the file and to the copy. In the
// shared modes every record is read from the file.
#pragma once

#include <cstdint>

#include "store/dataset.h"

namespace kor {

// Reads size bytes of the first-key file at offset; false on failure.
bool ReadFirstKeyRecord(DatasetControlBlock *block, uint32_t offset, uint8_t *record, uint32_t size);
// Brings the copy up to date after a write of the file at offset: written
// says whether the write succeeded (after a failure the file's bytes are
// unknown and the copy is dropped).
void NoteFirstKeyWrite(DatasetControlBlock *block, uint32_t offset, const uint8_t *record,
                       uint32_t size, bool written);
// After the file was given a new length: a shorter one cuts the copy, a
// longer one drops it.
void NoteFirstKeyLength(DatasetControlBlock *block, uint32_t length);
// Forgets the copy; the next search reads the file again. Called whenever
// the file is closed, reopened or resized.
void DropFirstKeyImage(DatasetControlBlock *block);

}  // namespace kor

// The first-key file held in memory: read whole at the first search, after
// which every search bisects in memory; each write of a record goes to the
// file and to the copy. In the shared modes (dataset/sharing.h) the copy is
// no longer vouched for once the counters moved, and each search then checks
// the two records its choice rests on against the file. Records are kept by
// group slot, and a live group keeps its slot, so the copy stays useful when
// others split or remove groups too. A search that used a copy older than
// the file meets the moved counters in the check that follows its group
// read.
#pragma once

#include <cstdint>

#include "format/owned.h"
#include "format/status.h"
#include "index/index_state.h"

namespace kor {

// Reads size bytes of the first-key file at offset; kDiskError when they
// cannot be had.
Status ReadFirstKeyRecord(IndexState *block, uint32_t offset, uint8_t *record, uint32_t size);
// Brings the copy up to date after a write of the file at offset. After a
// failed write the file's bytes there are unknown: the writer drops the
// copy (DropFirstKeyImage) instead.
void NoteFirstKeyWrite(IndexState *block, uint32_t offset, const uint8_t *record, uint32_t size);
// After the file was closed and opened again, unchanged, under a new handle.
void NoteFirstKeyReopened(IndexState *block);
// After this process gave the file a new length: a shorter one cuts the
// copy, a longer one extends it by what the file holds there.
void NoteFirstKeyLength(IndexState *block, uint32_t length);
// A refresh in a shared mode found the counters moved. They leave the copy in place but no longer vouched for: another
// process may have rewritten first-key records (a new first key of a
// group, a split, a removal), so a search that goes by it checks its choice
// against the file (FirstKeyImageStale, ReadFirstKeyFromFile).
void NoteCountersMoved(IndexState *block);
bool FirstKeyImageStale(const IndexState *block);
// The group table was read again (under the map lock) after another
// process's change: the records of slots that became groups (taken from
// the spares by splits there) or stopped being groups (removals) are read
// into the copy, which held those slots' old bytes, and so are the records
// of slots the table gained past the copy's end; slots it lost are cut off.
// The header is already the new one.
void NoteTableReread(IndexState *block, const uint32_t *oldTable, uint32_t oldGroups,
                     const uint32_t *newTable);
// The slots, ascending and each once, that one of two tables lists as live
// groups and the other does not (slot 0, which names no group, left out).
// Where a damaged table names a slot twice, a slot listed by both may come
// out too. False without memory.
bool SlotsOfChangedLiveness(const uint32_t *oldTable, uint32_t oldGroups, const uint32_t *newTable,
                            uint32_t newGroups, OwnedArray<uint32_t> *slots, uint32_t *count);
// Reads a record from the file itself, and puts what it read into the copy;
// kDiskError when it cannot be read.
Status ReadFirstKeyFromFile(IndexState *block, uint32_t offset, uint8_t *record, uint32_t size);
// Forgets the copy; the next search reads the file again. Called when the
// file is closed or could not be written or reopened.
void DropFirstKeyImage(IndexState *block);

}  // namespace kor

// Groups: the fixed-size pages of the data file that hold the key-ordered
// entries, and their movement between a slot on disk and the buffer.
//
// Entry layout: u16 entryLength, u16 segment, u8 keyLength, key, data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/journal.h"
#include "format/layout.h"
#include "format/status.h"
#include "index/cache.h"
#include "index/index_state.h"

namespace kor {

// ---- Entry and group accessors (on buffer bytes) ----------------------------
inline uint16_t EntryLength(const uint8_t *e) { return Get16(e); }
inline uint16_t EntrySegment(const uint8_t *e) { return Get16(e + 2); }
inline uint8_t EntryKeyLength(const uint8_t *e) { return e[4]; }
inline const uint8_t *EntryKey(const uint8_t *e) { return e + 5; }
inline const uint8_t *EntryData(const uint8_t *e) { return e + 5 + e[4]; }
inline uint16_t EntryDataLength(const uint8_t *e) {
  return static_cast<uint16_t>(Get16(e) - e[4] - 5);
}
// A first segment: a whole record (0xFFFF) or piece 1 of several.
inline bool IsFirstSegment(uint16_t segment) { return segment == 0xFFFF || segment == 1; }
inline uint16_t GroupUsedBytes(const uint8_t *g) { return Get16(g + 2); }
inline void SetGroupUsedBytes(uint8_t *g, uint16_t v) { Put16(g + 2, v); }
// The largest entry that keeps two entries per group.
inline uint16_t MaxEntryLength(uint16_t groupSize) { return (groupSize - 10) / 2; }
inline uint32_t SlotOf(uint32_t tableEntry) { return tableEntry & 0xFFFFFF; }

// ---- What a write of the buffered group carries --------------------------------
// The buffer changed before byte `to` (and in its header): it is dirty,
// and its next write carries those bytes.
inline void NoteGroupChange(IndexState *block, uint32_t to) {
  block->groupDirty = 1;
  if (to > block->changedTo) block->changedTo = to;
}
// The buffer changed in ways not told, or stands for a slot whose bytes it
// does not otherwise hold: its next write carries the whole group.
inline void NoteWholeGroupChange(IndexState *block) {
  block->groupDirty = 1;
  block->changedSlot = 0;
}
// The buffer holds exactly the slot's bytes on disk.
inline void NoteGroupAsOnDisk(IndexState *block, uint32_t slot) {
  block->changedSlot = slot;
  block->changedTo = 0;
}

// ---- The buffer as a change guard found it -----------------------------------
// Called before the buffer's bytes change, or give way to another group's,
// in a change: a guard taken (records/record_io.h) keeps them first, unless
// something was written since it was taken.
void KeepBufferForUndoNow(IndexState *block);
inline void KeepBufferForUndo(IndexState *block) {
  const BufferUndo &undo = block->bufferUndo;
  if (undo.armed && !undo.kept && block->groupWriteCount == undo.writes) KeepBufferForUndoNow(block);
}

// ---- Group I/O ----------------------------------------------------------------
// Reads a group into the buffer (a length below the group size only probes
// its first entry). A full read that fails the check of CheckGroup gives
// GroupCheckStatus of the first failed check; DataValidity() turns that into
// KOR_DATA_VALIDITY_CHECK for callers that report the read itself.
Status ReadGroup(IndexState *block, uint16_t group, uint16_t length);
Status WriteGroup(IndexState *block, CacheShift shift);
// The first check that a group's bytes fail; its number (1 to 5; 4 is no
// longer checked) is what a failed read reports (GroupCheckStatus) and what
// the validation report prints.
enum class GroupFault : int16_t {
  kNone = 0,
  kEntryLength = 1,  // an entry shorter than 6 bytes or longer than MaxEntryLength
  kKeyLength = 2,    // a key of length 0, or one that does not fit its entry
  kOverrun = 3,      // an entry, or the room for a length word, past the group's end
  kUsedBytes = 5,    // the terminator is not where usedBytes says
};
GroupFault CheckGroup(const IndexState *block, const uint8_t *group);
// KOR_DATA_VALIDITY_CHECK for the status of a failed group check; any other
// status as it is.
constexpr Status DataValidity(Status s) {
  const int16_t code = Code(s);
  return code > Code(Status::kCheckBase) && code <= Code(Status::kCheckBase) + 5 ? Status::kDataValidityCheck : s;
}
Status WriteFirstKeyRecord(IndexState *block, const uint8_t *group, uint32_t slot);
// After a change at the start of the buffered group (firstKeyChanged):
// writes its first-key record and puts the new first key in the cache. A
// record that could not be written stays marked, so that the next write of
// the group tries it again; the status is that of the write.
Status WriteChangedFirstKey(IndexState *block);
// Buffers group 1 with the cursor pending before its first entry; the
// status of the read (a failed read leaves no position).
Status LoadFirstGroup(IndexState *block);
// Writers in a shared mode: puts the raised changeCount into the map file
// before the first group or first-key write of a change (the PUBLISHED
// state of dataset/sharing.h).
// next: the write that follows the publishing one (files/journal.h).
Status PublishChange(IndexState *block, const NextWrite *next = nullptr);
// Readers without the map lock, after a read (READING, dataset/sharing.h):
// 0 when the map file's counters still match the copy; else the copy is
// refreshed under the map lock and the result is ERR_READ_MOVED, or the
// refresh's failure.
Status VerifyUnchanged(IndexState *block);
// Offset in the buffered group of its last entry, or 4 for an empty group.
uint16_t LastEntry(IndexState *block);
// The buffered group's entry offsets (files/group_copies.h), when they are
// those of the bytes the buffer holds: taken by the check of a full read
// or given by the copy it came from, they hold until the buffer changes
// (it is marked dirty, a group is written, or a read puts other bytes in
// it). nullptr otherwise.
const EntryOffsets *HeldOffsets(const IndexState *block);
// The same, taking them by a check of the buffered group when none are
// held; nullptr when the buffer holds no whole group, holds unwritten
// changes, or fails the check (a search then walks the entries).
const EntryOffsets *TakeOffsets(IndexState *block);
// The buffer's bytes were replaced without a read (a change undone, a new
// group taken in): the offsets held no longer describe them.
void DropOffsets(IndexState *block);
// A walk over the buffered group hops from length word to length word,
// each hop's address depending on the word before; the lines of the used
// bytes are asked for all at once, so that a group that is not in the
// processor's caches costs about one wait for memory instead of one per
// entry. A search that halves over the offsets needs a few lines only.
void AskForUsedBytes(const IndexState *block);
// Key order of an entry against a zero-ended key, without the segment rule.
int CompareEntryKey(const uint8_t *entry, const uint8_t *key);
// The search comparison: an equal key on a continuation segment is greater.
int SearchCompare(const uint8_t *entry, const uint8_t *key);
// Both for a key whose zero byte is at keyLength, as a search that compares
// one key with many entries knows it.
int CompareEntryKey(const uint8_t *entry, const uint8_t *key, size_t keyLength);
int SearchCompare(const uint8_t *entry, const uint8_t *key, size_t keyLength);

}  // namespace kor

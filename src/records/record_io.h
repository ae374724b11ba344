// Reading whole records out of the index (joining their segments) and keeping
// the secondary entries of a record in step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fields/fields_state.h"
#include "files/map_lock.h"
#include "index/index_state.h"
#include "index/sync.h"

namespace kor {

void ClearKeyEntries(KeyDescriptor *table, int16_t keyCount);
// On success *record holds a length-prefixed PackedRecord, or nothing for a
// record of 0 bytes.
Status FetchRecord(IndexState *block, const uint8_t *indexKey, OwnedBytes *record);
// As FetchRecord, for a read that has just put the cursor on the record's
// key (a find or a step on the primary key): when the cursor stands on the
// record's whole entry, that entry is the record and no search is made.
Status FetchRecordHere(IndexState *block, const uint8_t *indexKey, OwnedBytes *record);
// The entry the cursor stands on when it is the whole record of this key
// (FetchRecordHere's case without a search), else nullptr. The key's
// length is that of its text up to the zero byte.
const uint8_t *WholeRecordHere(IndexState *block, const uint8_t *indexKey, size_t keyLength);
Status ReadRecordImage(IndexState *block, OwnedBytes *record, const uint8_t *entry);
// What a change of a record does to its secondary entries: a new record adds
// its entries, a replaced one swaps those whose value changed, a deleted one
// removes its old entries.
enum class SecondaryChange { kAddNew, kReplace, kRemoveOld };
Status UpdateSecondaryIndex(FieldsState *block, SecondaryChange change);

// A key argument as the caller gave it. Each operation refuses one too long
// for its own buffer (kInvalidKey) where it uses the key, so that the checks
// made before that point keep their order.
struct KeyArgument {
  // How many bytes came before the first zero byte.
  uint32_t givenLength;
  // Those bytes normalised and zero-ended; empty when more than 255 came.
  uint8_t text[256];
  // Whether the given bytes and a zero byte fit capacity bytes.
  bool Fits(size_t capacity) const { return givenLength < capacity; }
};
// A missing argument (nullptr) is an empty key.
KeyArgument TakeKeyArgument(const KorStr *arg);
// Takes the caller's primary key into descriptor 0's newEntry: kInvalidKey
// when it is empty, too long or holds the separator.
Status TakePrimaryKey(KeyLayout *layout, const KeyArgument &key);

// What one change holds in memory before it starts, so that a change that
// fails before any of it reached the files can be taken back whole: a
// change cut short in the buffer (a record deleted but its replacement not
// stored, the first pieces of a record removed but not the rest) must not
// be written by the write-back that ends the export or by a later one.
//
// A guard that goes without Commit undoes the change: every way out of a
// change but its success takes it back.
class ChangeGuard {
 public:
  ChangeGuard() = default;  // guards nothing until Take
  explicit ChangeGuard(IndexState *block) { Take(block); }
  ~ChangeGuard() { (void)Undo(); }
  ChangeGuard(const ChangeGuard &) = delete;
  ChangeGuard &operator=(const ChangeGuard &) = delete;

  // Notes what the change may touch: the header now, the buffered group
  // when the change first touches it (index/group.h, KeepBufferForUndo);
  // without the memory for that the change simply goes unguarded, as it
  // would without this.
  void Take(IndexState *block);
  // The change stands: nothing is undone.
  void Commit() { Release(); }
  // Puts the block back as the guard found it when no group, first-key
  // record or header reached the files since, and releases the guard
  // either way. True when it put the block back.
  bool Undo();

  // The cursor and dirty flags of the buffered group, as in the block.
  struct BufferState {
    Cursor cursor;
    uint16_t groupDirty, headerDirty;
    uint16_t firstKeyChanged, recordSplit;
  };

 private:
  void Release();

  IndexState *block_ = nullptr;  // nullptr: nothing guarded
  uint32_t writes_ = 0;  // groupWriteCount when the change started
  MapHeader header_;
  BufferState state_;
#ifndef NDEBUG
  // The table as the change found it, to check what Undo relies on.
  OwnedArray<uint32_t> table_;
#endif
};

// The write-back that ends a writer's export. With the map lock held it is
// forced, and a change that did not reach the files is not a success: the
// write-back's failure replaces a result of kOk. Without the lock the
// change stays buffered until a later write-back, and the result stands.
Status FinishWrite(IndexState *block, bool locked, Status result);

// The frame of every writer's change: the map lock and a refresh in a shared
// mode, then the work (which returns a Status), the write-back
// (FinishWrite), and the release.
template <typename Work>
Status UnderMapLock(IndexState *block, Work work) {
  MapLockHold lock(block);
  Status result = LockForChange(block, &lock);
  if (Ok(result)) result = work();
  // Written back while the lock is held: it goes with the hold, after.
  return FinishWrite(block, lock.held(), result);
}

}  // namespace kor

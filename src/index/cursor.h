// The dataset's one cursor: which group the buffer holds, and the place in
// it from which the searches and steps of index/search.h go on.
//
// The place is in one of three states:
//   on an entry      offset >= 4, not pending: the entry at offset is the
//                    current one (a search that found its key, a step that
//                    returned an entry).
//   before an entry  offset >= 4, pending: the cursor stands just before the
//                    entry, or the terminator, at offset (a search that did
//                    not find its key, an insertion, a deletion, a walk that
//                    reached its end).
//   lost             offset 0: no position; a step reports it (101 to 103).
//                    A block starts out lost (all zero).
// Apart from the place, group is the logical number of the group the buffer
// holds, with groupEntry its table entry (and so its slot); group 0 means
// that the buffer holds no group: none read yet, a partial read, or a group
// dropped because another process changed the dataset. The place then still
// names an offset into the bytes left in the buffer, from which the next
// step finds the same place again by key.
//
// Only the transitions below change the cursor; each checks, in a debug
// build, that the state it leaves is one of those above.
#pragma once

#include <cassert>
#include <cstdint>

#include "format/layout.h"

namespace kor {

class Cursor {
 public:
  uint16_t group() const { return group_; }
  uint32_t groupEntry() const { return groupEntry_; }
  uint16_t offset() const { return offset_; }
  bool pending() const { return pending_; }

  // ---- The place --------------------------------------------------------
  // On the entry at offset.
  void StandOn(uint32_t offset) { Place(offset, false); }
  // Just before the entry (or the terminator) at offset.
  void PendBefore(uint32_t offset) { Place(offset, true); }
  // On the entry at the offset it already names.
  void StandHere() { Place(offset_, false); }
  // Before the entry at the offset it already names.
  void Pend() { Place(offset_, true); }
  // To another offset, on or before as it was: the steps within a group
  // and the moves that carry the place along with the entries.
  void MoveTo(uint32_t offset) { Place(offset, pending_); }
  // No position.
  void Lose() {
    offset_ = 0;
    pending_ = true;
  }

  // ---- The buffered group -------------------------------------------------
  // The buffer now holds this group (a number from 1), named by this table
  // entry; the place is left as it is.
  void Hold(uint32_t group, uint32_t tableEntry) {
    assert(group != 0 && group <= MAX_GROUPS);
    group_ = static_cast<uint16_t>(group);
    groupEntry_ = tableEntry;
  }
  // The buffer no longer holds a group; the place is kept, to be found
  // again by key.
  void DropGroup() { group_ = 0; }

 private:
  void Place(uint32_t offset, bool pending) {
    // A place in a group lies after its header; offset 0 is only "lost".
    assert(offset == 0 || (offset >= GROUP_HEADER && offset <= MAX_GROUP_SIZE));
    offset_ = static_cast<uint16_t>(offset);
    pending_ = pending;
  }

  // Zero is the lost cursor with no group: a block allocated zero-filled
  // starts there, so the members have no initialisers of their own.
  uint16_t group_;
  uint16_t offset_;
  uint32_t groupEntry_;
  bool pending_;
};

}  // namespace kor

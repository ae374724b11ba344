// What the files layer sees of one open dataset: its file set, the key
// locks it holds, its copies of whole groups, and how it was opened. The
// layers above add their own parts to it (index/index_state.h,
// fields/fields_state.h, records/records_state.h) and the dataset's control
// block (dataset/dataset.h) is the last of them, so a function of this
// layer takes a FilesState and is handed the block as it stands.
#pragma once

#include <cstdint>

#include "files/file_set.h"
#include "files/group_copies.h"
#include "files/held_keys.h"

namespace kor {

struct FilesState : FileSet, HeldKeys, GroupCopies {
  // This state within the control block while it is open; a handle whose
  // block does not point at itself is not a dataset. Set and compared as a
  // FilesState, so the check holds wherever the chain places this base.
  const FilesState *self;
  // The flags the files were opened with, and the sharing mode (0: alone).
  int16_t openFlags;
  uint16_t sharedMode;
  // What the volume offers for byte-range locks (3 and above: none).
  int16_t lockSupport;
  // Whether this open may change the dataset.
  uint16_t writable;
  // Key locks hash over at most the first bytes of the key (key_lock.h).
  uint16_t shortLockOffsets;
  // A reader that takes the map lock around each refresh.
  uint16_t lockOnRefresh;
};

}  // namespace kor

// The in-memory block of one open dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/codes.h"
#include "fields/key_layout.h"
#include "files/file_set.h"
#include "files/group_copies.h"
#include "files/held_keys.h"
#include "format/layout.h"
#include "format/owned.h"
#include "index/cursor.h"
#include "index/caches.h"
#include "index/map_copy.h"
#include "korbase.h"
#include "format/status.h"
#include "platform/platform.h"

namespace kor {

using plat::FileHandle;


// ---- DatasetControlBlock: one per open dataset ------------------------------
// Its address is the dataset handle. Made by NewDatasetBlock (every plain
// member zero) and ended by FreeDatasetBlock, which gives back the buffers
// and tables it still owns.
//
// The block is composed of parts, each a struct of the layer that owns it:
// the file set (files/file_set.h), the key locks held (files/key_lock.h),
// the copies of whole groups (files/group_copies.h), the map copy and the
// buffered group (index/map_copy.h), the caches of the searches
// (index/caches.h) and the key layout (fields/key_layout.h). Each part is a
// base, so that its fields read as the block's own and a function of that
// layer can take the part alone. The fields below are the dataset's open
// mode, the cursor (index/cursor.h) and the long operation under way.
struct DatasetControlBlock : FileSet, HeldKeys, GroupCopies, MapCopy, BufferedGroup,
                             IndexCaches, KeyLayout {
  DatasetControlBlock *self;
  int16_t openFlags;
  uint16_t sharedMode;
  int16_t lockSupport;
  // The place in the buffered group (index/cursor.h).
  Cursor cursor;
  uint16_t writable;
  uint16_t shortLockOffsets;
  volatile int32_t *longOperation;
  uint16_t lockOnRefresh;
};

// A new block, every plain member zero; nullptr without the memory.
inline DatasetControlBlock *NewDatasetBlock() { return Owned<DatasetControlBlock>::Make().release(); }
// Gives back the block and what it still owns (its files are the caller's).
inline void FreeDatasetBlock(DatasetControlBlock *block) { Owned<DatasetControlBlock>::Destroy(block); }

// The key table while the block is ready for use. A block whose files or
// buffers could not be made ready has no group buffer; it keeps its key
// table for when they are again, but no key is looked up through it
// meanwhile.
inline KeyDescriptor *ReadyKeyTable(const DatasetControlBlock *block) {
  return block->groupBuffer.empty() ? nullptr : block->keyTable.get();
}

inline DatasetControlBlock *BlockOf(KorHandle handle) {
  return reinterpret_cast<DatasetControlBlock *>(handle);
}
inline KorHandle HandleOf(DatasetControlBlock *block) {
  return reinterpret_cast<KorHandle>(block);
}

}  // namespace kor

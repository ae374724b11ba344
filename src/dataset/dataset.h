// The in-memory block of one open dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/codes.h"
#include "format/layout.h"
#include "format/owned.h"
#include "format/status.h"
#include "korbase.h"
#include "platform/platform.h"
#include "records/records_state.h"

namespace kor {

using plat::FileHandle;

// ---- DatasetControlBlock: one per open dataset ------------------------------
// Its address is the dataset handle. Made by NewDatasetBlock (every plain
// member zero) and ended by FreeDatasetBlock, which gives back the buffers
// and tables it still owns.
//
// The block is the last of a chain of states, one per layer, each adding
// the parts that layer owns to the one below: files/files_state.h (the file
// set, the key locks held, the copies of whole groups, the open mode),
// index/index_state.h (the map copy, the buffered group, the caches of the
// searches, the cursor), fields/fields_state.h (the key layout) and
// records/records_state.h (the long operation). A function of a layer takes
// that layer's state, so it sees only what lies at or below it, and is
// handed the block as it stands.
struct DatasetControlBlock : RecordsState {};

// A new block, every plain member zero; nullptr without the memory.
inline DatasetControlBlock *NewDatasetBlock() { return Owned<DatasetControlBlock>::Make().release(); }
// Gives back the block and what it still owns (its files are the caller's).
inline void FreeDatasetBlock(DatasetControlBlock *block) { Owned<DatasetControlBlock>::Destroy(block); }

inline DatasetControlBlock *BlockOf(KorHandle handle) {
  return reinterpret_cast<DatasetControlBlock *>(handle);
}
inline KorHandle HandleOf(DatasetControlBlock *block) {
  return reinterpret_cast<KorHandle>(block);
}

}  // namespace kor

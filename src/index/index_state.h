// What the index layer sees of one open dataset: the files layer's state,
// this open's copy of the header and table with the buffered group, what
// the searches keep between steps, and the cursor. The layers above extend
// it (fields/fields_state.h); the control block is the last of them.
#pragma once

#include "files/files_state.h"
#include "index/caches.h"
#include "index/cursor.h"
#include "index/map_copy.h"

namespace kor {

struct IndexState : FilesState, MapCopy, BufferedGroup, IndexCaches {
  // The place in the buffered group (index/cursor.h).
  Cursor cursor;
};

}  // namespace kor

// What the fields layer sees of one open dataset: the index layer's state
// and the key layout parsed from the key definitions.
#pragma once

#include "fields/key_layout.h"
#include "index/index_state.h"

namespace kor {

struct FieldsState : IndexState, KeyLayout {};

// The key table while the dataset is ready for use. A dataset whose files
// or buffers could not be made ready has no group buffer; it keeps its key
// table for when they are again, but no key is looked up through it
// meanwhile.
inline KeyDescriptor *ReadyKeyTable(const FieldsState *state) {
  return state->groupBuffer.empty() ? nullptr : state->keyTable.get();
}

}  // namespace kor

// What the records, notes and dictionary layers see of one open dataset:
// the fields layer's state and the long operation under way. The dataset's
// control block (dataset/dataset.h) adds only its own address.
#pragma once

#include <cstdint>

#include "fields/fields_state.h"

namespace kor {

struct RecordsState : FieldsState {
  // The caller's word that a long move watches, set by KorLongOp.
  volatile int32_t *longOperation;
};

}  // namespace kor

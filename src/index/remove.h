// Deleting records from the groups and removing groups that became empty.
#pragma once

#include <cstdint>

#include "format/status.h"
#include "index/index_state.h"

namespace kor {

Status DeleteRecord(IndexState *block, const uint8_t *key);
// Deletes the record whose first segment `e` is under the cursor (on it,
// not pending); for a caller that found it by other means than FindKey.
Status DeleteRecordHere(IndexState *block, uint8_t *e, const uint8_t *key);
Status RemoveEmptyGroup(IndexState *block);

}  // namespace kor

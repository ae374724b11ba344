// Key search over the groups and the dataset's one cursor.
#pragma once

#include <cstdint>

#include "format/status.h"
#include "index/index_state.h"

namespace kor {

// What a search or a step of the cursor found: an entry in the group buffer
// (valid until the next group read, insertion or deletion) and the status.
// No entry with Status::kOk is an answer, not a failure: the key is absent,
// or the walk is at its end. With no entry the status is one of KOR_BUSY
// (another process changed the dataset under the step), KOR_SEQUENCE_ERROR
// (the entry reached breaks the key order), the statuses of a step without
// a position (101 to 103) or the failure of a read.
struct [[nodiscard]] Found {
  uint8_t *entry = nullptr;
  Status status = Status::kOk;
};

Found FindKey(IndexState *block, const uint8_t *key);
Status SearchGroups(IndexState *block, const uint8_t *key);
Found CurrentEntry(IndexState *block);
Found NextEntry(IndexState *block);
Found PrevEntry(IndexState *block);
// Whether the table names each group once, with a slot of the data file,
// and the groups' first keys ascend: kOk, or KOR_BAD_FILE or
// ERR_BAD_TABLE_ENTRY for a damaged dataset. Kept for the value of
// structureCount it was made for. A search that misses a key asks it, so
// that a miss in a damaged dataset is reported as damage.
Status CheckGroupOrder(IndexState *block);

}  // namespace kor

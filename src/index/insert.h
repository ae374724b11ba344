// Storing records in the groups: insertion at the cursor, segmentation of
// long records, and the split of a full group.
#pragma once

#include <cstdint>

#include "format/status.h"
#include "index/index_state.h"

namespace kor {

// Which stores are refused: none, that of a key already stored (a record
// that must be new), or that of a key not stored (a record that must exist).
enum class StoreRule { kAny, kRefuseExisting, kRefuseMissing };

Status StoreRecord(IndexState *block, const uint8_t *key, const uint8_t *data,
                   uint16_t length, StoreRule rule);
Status SplitGroup(IndexState *block);
// Closes and opens again the data, first-key and map files (in the shared
// modes; otherwise only their lengths are set), so that other processes
// sharing them over a network see their new lengths. kCutToTable first sets
// each file's length to what the group table needs.
enum class FileLengths { kKeep, kCutToTable };
Status ReopenFiles(IndexState *block, FileLengths lengths);

}  // namespace kor

// What every export does with its arguments: the String helpers
// (format/string_args.h) and looking up the dataset a handle names.
#pragma once

#include "api/open_table.h"
#include "dataset/dataset.h"
#include "format/string_args.h"

namespace kor {

// The block of a handle listed for this process, or nullptr. Exports take
// the dataset with UseDataset (api/open_table.h) instead.
DatasetControlBlock *ListedBlock(const KorHandle *handle);

}  // namespace kor

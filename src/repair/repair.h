// Checking a closed dataset's files, and rebuilding them: the maintenance
// exports' work on the caller's arguments. A mode or option of -1 asks the
// check or rebuild that this thread is running (from a message its walk
// dispatches) to stop.
#pragma once

#include <cstdint>

#include "format/status.h"
#include "korbase.h"

namespace kor {

Status RunFix(KorStr *name, int16_t *mode);
Status RunVal(KorStr *name, KorStr *report, int16_t *option);

}  // namespace kor

// Checking a closed dataset's files, and rebuilding them: the maintenance
// exports' work on the caller's arguments. A mode or option of -1 asks a
// check or rebuild that another thread is running to stop.
#pragma once

#include <cstdint>

#include "korbase.h"

namespace kor {

int16_t RunFix(KorStr *name, int16_t *mode);
int16_t RunVal(KorStr *name, KorStr *report, int16_t *option);

}  // namespace kor

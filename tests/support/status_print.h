// How GoogleTest prints the engine's statuses: as their numbers, which are
// the codes callers see.
#pragma once

#include <ostream>

#include "format/status.h"

namespace kor {

inline void PrintTo(Status s, std::ostream *out) { *out << "Status(" << Code(s) << ")"; }

}  // namespace kor

// The validation's walk, for KorVal and for the rebuild's check of its own
// result.
#pragma once

#include <cstdint>

#include "format/owned.h"
#include "format/status.h"

namespace kor::repair {

// Opens the dataset read-only on its own block, walks it and closes it. On
// success *reportText holds the report (its length in *reportLength), or
// is empty when no text was produced.
Status ValidateDataset(const char *name, OwnedArray<char> *reportText, uint32_t *reportLength);
// Whether a report names nothing but the end of the slots and the counts.
bool ReportIsClean(const char *text, uint32_t length);

}  // namespace kor::repair

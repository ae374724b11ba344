// The validation's walk, for KorVal and for the rebuild's check of its own
// result.
#pragma once

#include <cstdint>

namespace kor::repair {

// Opens the dataset read-only on its own block, walks it and closes it. On
// success *reportText holds the report (its length in *reportLength; freed
// by the caller with plat::MemFree), or is nullptr when no text was
// produced.
int16_t ValidateDataset(const char *name, char **reportText, uint32_t *reportLength);
// Whether a report names nothing but the end of the slots and the counts.
bool ReportIsClean(const char *text, uint32_t length);

}  // namespace kor::repair

// Checking a closed dataset's files, and rebuilding them: the work of the
// maintenance exports (KorVal, KorFix), on a name already taken from the
// caller's String.
#pragma once

#include <cstdint>

#include "format/owned.h"
#include "format/status.h"
#include "korbase.h"

namespace kor::repair {

// Whether a rebuild writes the first-key file anew or leaves the dataset
// without one.
enum class FirstKeyFile : uint8_t { kWrite, kLeaveOut };

// Rebuilds the group table and the first-key file of the dataset that
// name (any name of its set) gives, and mends what a writer that died
// inside a change left; nothing is changed unless the new files pass their
// check. Refused while anyone has the dataset open.
Status RunFix(const char *name, FirstKeyFile firstKeyFile);

// Validates the dataset that name gives (ValidateDataset) and returns its
// report in the caller's String.
Status RunVal(const char *name, KorStr *report);

// Ask the rebuild or the validation that this thread is running (from a
// message its walk dispatches) to stop; one asked for when none runs stops
// the next.
void CancelRebuild();
void CancelValidation();

// For KorVal and for the rebuild's check of its own result: opens the
// dataset read-only on its own block, walks it and closes it. On success
// *reportText holds the report (its length in *reportLength), or is empty
// when no text was produced.
Status ValidateDataset(const char *name, OwnedArray<char> *reportText, uint32_t *reportLength);
// Whether a report names nothing but the end of the slots and the counts.
bool ReportIsClean(const char *text, uint32_t length);

}  // namespace kor::repair

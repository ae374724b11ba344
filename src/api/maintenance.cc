// The maintenance exports: checking and rebuilding a closed dataset. A mode
// or option of -1 asks the check or rebuild that this thread is running
// to stop.
#include "korbase.h"

#include "format/layout.h"
#include "format/status.h"
#include "format/string_args.h"
#include "repair/repair.h"

using namespace kor;

int16_t KOR_API KorFix(KorStr *name, int16_t *mode) {
  if (mode == nullptr) return KOR_BAD_PARAMETER_VALUE;
  if (*mode == -1) {
    repair::CancelRebuild();
    return KOR_OK;
  }
  char copied[NAME_BUFFER];
  if (!CopyInput(name, copied, sizeof copied)) return KOR_BAD_PARAMETER_VALUE;
  // Mode 1 leaves the dataset without a first-key file.
  const auto firstKeyFile = *mode == 1 ? repair::FirstKeyFile::kLeaveOut : repair::FirstKeyFile::kWrite;
  return Code(repair::RunFix(copied, firstKeyFile));
}

int16_t KOR_API KorVal(KorStr *name, KorStr *report, int16_t *option) {
  if (option != nullptr && *option == -1) {
    repair::CancelValidation();
    return KOR_OK;
  }
  char copied[NAME_BUFFER];
  if (!CopyInput(name, copied, sizeof copied)) return KOR_BAD_PARAMETER_VALUE;
  return Code(repair::RunVal(copied, report));
}

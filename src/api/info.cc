// KorInfo and KorFlush: an open dataset's geometry and counts, and writing
// an exclusively opened dataset's buffers to its files.
#include "api/open_table.h"
#include "dataset/info.h"
#include "korbase.h"

using namespace kor;

int16_t KOR_API KorInfo(KorHandle *handle, KorDatasetInfo *info) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  if (info == nullptr) return KOR_BAD_PARAMETER_VALUE;
  return Code(RunInfo(use.block(), info));
}

int16_t KOR_API KorFlush(KorHandle *handle) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunFlush(use.block()));
}

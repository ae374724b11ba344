// The process's table of open datasets, through which every handle a caller
// passes is validated.
#pragma once

#include "store/dataset.h"

namespace kor {

int AddOpenDataset(KorHandle handle);
int RemoveOpenDataset(KorHandle handle);
bool IsOpenDataset(KorHandle handle);
int16_t CloseAllDatasets();
int OpenDatasetCount();

}  // namespace kor

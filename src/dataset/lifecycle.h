// Creating, opening, closing and killing a dataset's file set.
#pragma once

#include "dataset/dataset.h"

namespace kor {

// name: zero-ended, at most 255 bytes. mode may carry OPEN_REQUEST.
int16_t OpenDatasetFiles(const char *name, uint16_t mode, uint16_t cacheKilobytes,
                         DatasetControlBlock **out);
int16_t CloseDataset(DatasetControlBlock *block);
int16_t CloseDatasetFiles(DatasetControlBlock *block);
int16_t KillDatasetFiles(const char *name);
int16_t CreateDatasetFiles(const char *name, uint16_t groupSize, uint16_t keyLength,
                           uint16_t initialGroups, uint16_t createOptions);
int16_t RecreateFirstKeyFile(DatasetControlBlock *block);

}  // namespace kor

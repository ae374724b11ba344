// Creating, opening, closing and killing a dataset's file set.
#pragma once

#include "dataset/dataset.h"

namespace kor {

// name: zero-ended, at most 255 bytes. mode may carry OPEN_REQUEST.
Status OpenDatasetFiles(const char *name, uint16_t mode, uint16_t cacheKilobytes,
                        DatasetControlBlock **out);
Status CloseDataset(DatasetControlBlock *block);
Status CloseDatasetFiles(DatasetControlBlock *block);
Status KillDatasetFiles(const char *name);
Status CreateDatasetFiles(const char *name, uint16_t groupSize, uint16_t keyLength,
                          uint16_t initialGroups, uint16_t createOptions);
Status RecreateFirstKeyFile(DatasetControlBlock *block);
// Gives a newly made dataset its key definitions: checked, stored in the
// reserved note, and parsed into the block. kAlreadyExists when it has
// records or definitions already.
Status StoreKeyDefinitions(DatasetControlBlock *block, const char *text);

// The lifecycle exports' work on the caller's arguments. RunOpen leaves the
// dataset open and ready in *opened (its caller lists it and hands out the
// handle), or closed on failure.
Status RunCreate(KorStr *name, int16_t *keyLength, int16_t *groupSize, int16_t *initialGroups,
                 int16_t *createOptions, KorStr *definitions);
Status RunOpen(KorStr *name, int16_t *cacheKilobytes, int16_t *mode, KorHandle *handle,
               DatasetControlBlock **opened);
Status RunKill(KorStr *name);

}  // namespace kor

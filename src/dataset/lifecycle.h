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
// Gives a newly made dataset its key definitions: checked, stored in the
// reserved note, and parsed into the block. KOR_ALREADY_EXISTS when it has
// records or definitions already.
int16_t StoreKeyDefinitions(DatasetControlBlock *block, const char *text);

// The lifecycle exports' work on the caller's arguments. RunOpen leaves the
// dataset open and ready in *opened (its caller lists it and hands out the
// handle), or closed on failure.
int16_t RunCreate(KorStr *name, int16_t *keyLength, int16_t *groupSize, int16_t *initialGroups,
                  int16_t *createOptions, KorStr *definitions);
int16_t RunOpen(KorStr *name, int16_t *cacheKilobytes, int16_t *mode, KorHandle *handle,
                DatasetControlBlock **opened);
int16_t RunKill(KorStr *name);

}  // namespace kor

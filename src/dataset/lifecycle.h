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

// What KorCreate asks for, its arguments checked.
struct CreateRequest {
  uint16_t keyLength;      // 1 to 255
  uint16_t groupSize;      // 0: the volume's cluster size, within limits
  uint16_t initialGroups;  // at least 1
  uint16_t createOptions;
  // The definitions, zero-ended; nullptr for a text longer than
  // MAX_DEFINITION_LENGTH, refused with kBadFormat once the files are made.
  const char *definitions;
};
// Makes the file set and gives it its definitions; a dataset that could
// not be given them is removed again.
Status RunCreate(const char *name, const CreateRequest &request);
// Opens the dataset in mode (MODE_READ to MODE_SHARED_UPDATE, asking for
// the map lock) with a cache of cacheKilobytes, and parses its key
// definitions: open and ready in *opened (its caller lists it and hands out
// the handle), or closed on failure.
Status RunOpen(const char *name, uint16_t mode, uint16_t cacheKilobytes,
               DatasetControlBlock **opened);

}  // namespace kor

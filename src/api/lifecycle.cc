// The lifecycle exports: creating, opening, closing and killing a dataset.
#include "api/open_table.h"
#include "dataset/lifecycle.h"
#include "format/string_args.h"
#include "index/sync.h"
#include "korbase.h"

using namespace kor;

namespace {

constexpr int16_t MAX_CREATE_KEY_LENGTH = 255;

// Copies a dataset-name argument. A missing or empty name and one that
// does not fit the 255-byte name buffer are told apart for the caller.
Status CopyName(const KorStr *arg, char (&name)[NAME_BUFFER]) {
  if (InputLength(arg) == 0) return Status::kDosError;
  if (!CopyInput(arg, name, sizeof name)) return Status::kBadParameterValue;
  if (name[0] == 0) return Status::kDosError;  // a name cut to nothing by a zero byte
  return Status::kOk;
}

// Maps the cache argument: 0 and 65535 mean none, 1 the largest cache,
// 2 to 64 kilobytes. Returns false for a refused size.
bool MapCacheSize(uint16_t requested, uint16_t *mapped) {
  if (requested == 0 || requested == 0xFFFF) {
    *mapped = 0;
  } else if (requested == 1) {
    *mapped = 0xFFFF;
  } else if (requested <= 64) {
    *mapped = requested;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int16_t KOR_API KorCreate(KorStr *name, int16_t *keyLength, int16_t *groupSize,
                          int16_t *initialGroups, int16_t *createOptions, KorStr *definitions) {
  if (keyLength == nullptr || *keyLength < 1 || *keyLength > MAX_CREATE_KEY_LENGTH) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  char buffer[NAME_BUFFER];
  if (Status code = CopyName(name, buffer); Failed(code)) return Code(code);
  if (groupSize == nullptr || initialGroups == nullptr || createOptions == nullptr) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  CreateRequest request;
  request.keyLength = static_cast<uint16_t>(*keyLength);
  request.groupSize = static_cast<uint16_t>(*groupSize);
  request.initialGroups = static_cast<uint16_t>(*initialGroups);
  if (request.initialGroups == 0) request.initialGroups = 1;
  request.createOptions = static_cast<uint16_t>(*createOptions);
  // A group size that open would refuse makes a file set nobody can use
  // (and one below 4 bytes cannot hold a group's own header), so it is
  // refused before anything is written.
  const uint16_t g = request.groupSize;
  if (g != 0 && (g < MIN_GROUP_SIZE || g > MAX_GROUP_SIZE)) return KOR_BAD_PARAMETER_VALUE;
  char text[MAX_DEFINITION_LENGTH + 1];
  request.definitions = nullptr;
  if (InputLength(definitions) <= MAX_DEFINITION_LENGTH) {
    CopyInput(definitions, text, sizeof text);
    request.definitions = text;
  }
  return Code(RunCreate(buffer, request));
}

int16_t KOR_API KorOpen(KorStr *name, int16_t *cacheKilobytes, int16_t *mode, KorHandle *handle) {
  if (InputLength(name) == 0) return KOR_DOS_ERROR;
  if (mode == nullptr || *mode < MODE_READ || *mode > MODE_SHARED_UPDATE) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  char buffer[NAME_BUFFER];
  if (Status code = CopyName(name, buffer); Failed(code)) return Code(code);
  uint16_t cache = 0;
  if (cacheKilobytes == nullptr || handle == nullptr ||
      !MapCacheSize(static_cast<uint16_t>(*cacheKilobytes), &cache)) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  DatasetControlBlock *block = nullptr;
  if (Status opened = RunOpen(buffer, static_cast<uint16_t>(*mode), cache, &block); Failed(opened)) {
    return Code(opened);
  }
  // A full table of open datasets: the open is undone, so that no dataset
  // stays open without a handle the caller could close. Listed in use by
  // this thread until the open returns.
  DatasetUse use = ListUsedDataset(block);
  if (!use) {
    (void)CloseDataset(block);
    return KOR_NO_ROOM;
  }
  *handle = HandleOf(block);
  (void)WriteBack(block, WriteBackScope::kDue);
  return KOR_OK;
}

int16_t KOR_API KorClose(KorHandle *handle) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  DatasetControlBlock *block = use.block();
  if (block->longOperation != nullptr) {
    *block->longOperation = LONG_OP_CLOSE;
    return KOR_OK;
  }
  return Code(CloseUsedDataset(use));
}

int16_t KOR_API KorKill(KorStr *name) {
  char buffer[NAME_BUFFER];
  if (Status code = CopyName(name, buffer); Failed(code)) return Code(code);
  return Code(KillDatasetFiles(buffer));
}

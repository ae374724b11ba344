// The record exports: storing, reading and deleting records.
#include "api/open_table.h"
#include "index/insert.h"
#include "korbase.h"
#include "records/records.h"

using namespace kor;

int16_t KOR_API KorGet(KorHandle *handle, int16_t *keyNumber, int16_t *options, KorStr *keyValue,
                       KorStr *keyFound, KorStr *primaryKey, void *record) {
  GetRequest request;
  if (options == nullptr || !DecodeGetOptions(static_cast<uint16_t>(*options), request)) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunGet(use.block(), request, keyNumber, keyValue, keyFound, primaryKey, record);
}

int16_t KOR_API KorPut(KorHandle *handle, KorStr *primaryKey, void *record, int16_t *options) {
  if (options == nullptr) return KOR_BAD_PARAMETER_VALUE;
  auto word = static_cast<uint16_t>(*options);
  StoreRule rule = StoreRule::kAny;
  if (!DecodeStoreRule(word & 7, &rule)) return KOR_BAD_PARAMETER_VALUE;
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunPut(use.block(), primaryKey, record, rule, (word & PUT_PACKED) != 0);
}

int16_t KOR_API KorDelete(KorHandle *handle, KorStr *primaryKey) {
  DatasetUse use = UseDataset(handle);
  if (!use) return use.status();
  return RunDelete(use.block(), primaryKey);
}

// The record exports: storing, reading and deleting records.
#include "korbase.h"

#include "api/open_table.h"
#include "format/string_args.h"
#include "index/insert.h"
#include "platform/platform.h"
#include "records/records.h"

using namespace kor;

int16_t KOR_API KorGet(KorHandle *handle, int16_t *keyNumber, int16_t *options, KorStr *keyValue,
                       KorStr *keyFound, KorStr *primaryKey, void *record) {
  GetRequest request;
  if (options == nullptr || !DecodeGetOptions(static_cast<uint16_t>(*options), request)) {
    return KOR_BAD_PARAMETER_VALUE;
  }
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  // A step that neither finds by the value nor matches against it (a walk's
  // next step) never looks at it: it is taken as none.
  const KeyArgument value = TakeKeyArgument(request.UsesValue() ? keyValue : nullptr);
  return Code(RunGet(use.block(), request, keyNumber, value, keyFound, primaryKey, record));
}

int16_t KOR_API KorPut(KorHandle *handle, KorStr *primaryKey, void *record, int16_t *options) {
  if (options == nullptr) return KOR_BAD_PARAMETER_VALUE;
  auto word = static_cast<uint16_t>(*options);
  StoreRule rule = StoreRule::kAny;
  if (!DecodeStoreRule(word & 7, &rule)) return KOR_BAD_PARAMETER_VALUE;
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  RecordArgument given;
  given.present = record != nullptr;
  given.packed = (word & PUT_PACKED) != 0;
  if (!given.packed) {
    given.structure = record;
  } else if (given.present) {
    // A packed record is a String: its bytes as they stand.
    const auto *text = static_cast<const KorStr *>(record);
    given.length = InputLength(text);
    if (given.length > 0) given.bytes = plat::StrBytes(*text);
  }
  const KeyArgument key = TakeKeyArgument(primaryKey);
  return Code(RunPut(use.block(), key, given, rule));
}

int16_t KOR_API KorDelete(KorHandle *handle, KorStr *primaryKey) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  const KeyArgument key = TakeKeyArgument(primaryKey);
  return Code(RunDelete(use.block(), key));
}

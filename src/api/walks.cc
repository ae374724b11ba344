// The exports that move a key's place without reading records: to either
// end, and the long operation of many steps with its cancel request.
#include "korbase.h"

#include "api/open_table.h"
#include "records/records.h"

using namespace kor;

namespace {

int16_t PlaceKey(KorHandle *handle, const int16_t *keyNumber, KeyPlace place) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunPlaceKey(use.block(), keyNumber, place));
}

}  // namespace

int16_t KOR_API KorBOF(KorHandle *handle, int16_t *keyNumber) {
  return PlaceKey(handle, keyNumber, KeyPlace::BeforeFirst);
}

int16_t KOR_API KorEOF(KorHandle *handle, int16_t *keyNumber) {
  return PlaceKey(handle, keyNumber, KeyPlace::AfterLast);
}

int16_t KOR_API KorMovePtr(KorHandle *handle, int16_t *keyNumber, int32_t *count,
                           int16_t *messageOption) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  AfterMove after = AfterMove::kKeepOpen;
  const Status result = RunMovePtr(use.block(), keyNumber, count, messageOption, &after);
  // KorClose has already answered its caller: the close it asked for is
  // carried out however the move ended.
  if (after == AfterMove::kClose) (void)CloseUsedDataset(use);  // frees the block
  return Code(result);
}

int16_t KOR_API KorCancel(KorHandle *handle) {
  DatasetUse use = UseDataset(handle);
  if (!use) return Code(use.status());
  return Code(RunCancel(use.block()));
}

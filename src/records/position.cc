// Moving a key's place without reading records: to either end, and the long
// operation of many steps with its cancel request.
#include "records/records.h"

#include "files/map_lock.h"
#include "files/pump.h"
#include "index/search.h"
#include "index/sync.h"
#include "korbase.h"
#include "records/key_walk.h"

namespace kor {
namespace {

// The long operation looks at its word, and lets one message through, after
// steps 0, 25, 50, ...
constexpr uint32_t CHECK_INTERVAL = 25;

}  // namespace

Status RunPlaceKey(RecordsState *block, const int16_t *keyNumber, KeyPlace place) {
  Status result = Status::kBusy;
  if (block->longOperation == nullptr) {
    KeyDescriptor *key = keyNumber != nullptr ? DescriptorOf(block, *keyNumber) : nullptr;
    result = Status::kBadParameterValue;
    if (key != nullptr) {
      if (place == KeyPlace::BeforeFirst) {
        PlaceBeforeFirst(key);
      } else {
        PlaceAfterLast(key);
      }
      // Leaves the cursor pending at the place; whether anything is found
      // there does not matter (a search that failed leaves no position,
      // which the next step reports).
      (void)FindKey(block, key->position);
      result = Status::kOk;
    }
  }
  (void)WriteBack(block, WriteBackScope::kDue);
  return result;
}

namespace {

struct Move {
  int keyNumber = 0;
  int32_t count = 0;
  bool pump = false;
};

Status StepAll(RecordsState *block, const Move &move) {
  uint32_t steps = move.count < 0 ? 0u - static_cast<uint32_t>(move.count)
                                  : static_cast<uint32_t>(move.count);
  for (uint32_t i = 0; i < steps; ++i) {
    const Status code = move.count > 0 ? NextByKey(block, move.keyNumber, nullptr, nullptr)
                                       : PreviousByKey(block, move.keyNumber, nullptr, nullptr);
    if (Failed(code)) return code;
    if (i % CHECK_INTERVAL != 0) continue;
    // A message handler that runs here may ask to cancel or to close; the
    // request is seen right after the message that made it.
    if (move.pump) PumpMessage();
    int32_t request = *block->longOperation;
    if (request == LONG_OP_CANCEL || request == LONG_OP_CLOSE) return Status::kInterrupted;
  }
  return Status::kOk;
}

Status RunMove(RecordsState *block, const int16_t *keyNumber, const int32_t *count,
               const int16_t *messageOption) {
  if (keyNumber == nullptr || count == nullptr || messageOption == nullptr) {
    return Status::kBadParameterValue;
  }
  if (DescriptorOf(block, *keyNumber) == nullptr) return Status::kBadParameterValue;
  Move move{*keyNumber, *count, *messageOption == 0};
  if (move.count == 0) return Status::kOk;
  // A place between entries is not an error: the first step starts there.
  const Status code = CurrentByKey(block, move.keyNumber, nullptr, nullptr);
  if (Failed(code) && code != Status::kNotFound) return code;
  return StepAll(block, move);
}

}  // namespace
}  // namespace kor

using namespace kor;

Status kor::RunMovePtr(RecordsState *block, const int16_t *keyNumber, const int32_t *count,
                       const int16_t *messageOption, AfterMove *after) {
  *after = AfterMove::kKeepOpen;
  if (block->longOperation != nullptr) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return Status::kBusy;
  }
  OwnedArray<int32_t> word;
  if (!word.Allocate(1, Fill::kAsIs)) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return Status::kOutOfMemory;
  }
  word[0] = LONG_OP_RUNNING;
  block->longOperation = word.get();

  const Status result =
      ReadUnderMapLock(block, [&] { return RunMove(block, keyNumber, count, messageOption); });
  // KorClose has already answered its caller: the close it asked for is
  // carried out however the move ended.
  if (*block->longOperation == LONG_OP_CLOSE) *after = AfterMove::kClose;
  block->longOperation = nullptr;
  (void)WriteBack(block, WriteBackScope::kDue);
  return result;
}

Status kor::RunCancel(RecordsState *block) {
  if (block->longOperation == nullptr) return Status::kNotFound;
  // A close already asked for stays asked for: it also ends the move, and
  // its caller has been told the dataset will be closed.
  if (*block->longOperation != LONG_OP_CLOSE) *block->longOperation = LONG_OP_CANCEL;
  return Status::kOk;
}

// The record operations behind the exports, each on a dataset that the
// calling thread has taken (or, for the field and packing calls, on a
// caller's definitions or format alone) and with the arguments as the caller
// gave them. Each that works on a dataset ends with the write-back its
// export owes the caller.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"
#include "index/insert.h"
#include "korbase.h"

namespace kor {

enum class Step { Find, Next, Previous, Current };

struct GetRequest {
  Step step = Step::Find;
  uint16_t match = MATCH_ANY;
  uint16_t form = RETURN_STRUCTURE;
  bool noRefresh = false;
};

// Each field of the options word names exactly one choice (0 picks the
// default); anything else is refused before the handle is looked at.
bool DecodeGetOptions(uint16_t word, GetRequest &request);
int16_t RunGet(DatasetControlBlock *block, const GetRequest &request, int16_t *keyNumber,
               KorStr *keyValue, KorStr *keyFound, KorStr *primaryKey, void *record);
// The store rule of the low three bits of the put options (4 is the plain
// store, as 0 is); false for the values that name none.
bool DecodeStoreRule(uint16_t bits, StoreRule *rule);
int16_t RunPut(DatasetControlBlock *block, KorStr *primaryKey, void *record, StoreRule rule,
               bool packed);
int16_t RunDelete(DatasetControlBlock *block, KorStr *primaryKey);

enum class KeyPlace { BeforeFirst, AfterLast };
int16_t RunPlaceKey(DatasetControlBlock *block, const int16_t *keyNumber, KeyPlace place);
// *closeAfter: a close was asked for while the move ran; the caller closes
// the dataset once the move has returned.
int16_t RunMovePtr(DatasetControlBlock *block, int16_t *keyNumber, int32_t *count,
                   int16_t *messageOption, bool *closeAfter);
int16_t RunCancel(DatasetControlBlock *block);

// block: the open dataset whose definitions lay out the record, or nullptr
// for the definitions text the caller gave.
int16_t RunFetchField(DatasetControlBlock *block, KorStr *definitions, KorStr *record,
                      int16_t *fieldNumber, KorStr *fieldType, void *value);
int16_t RunStoreField(DatasetControlBlock *block, KorStr *definitions, KorStr *record,
                      int16_t *fieldNumber, KorStr *fieldType, void *value);
int16_t RunEncode(void *values, KorStr *format, KorStr *encoded);
int16_t RunDecode(KorStr *encoded, KorStr *format, void *values);

}  // namespace kor

// The record operations behind the exports, each on a dataset that the
// calling thread has taken, with the arguments as the export translated
// them. Each ends with the write-back its export owes the caller.
#pragma once

#include <cstdint>

#include "format/status.h"
#include "index/insert.h"
#include "korbase.h"
#include "records/record_io.h"
#include "records/records_state.h"

namespace kor {

enum class Step { Find, Next, Previous, Current };

struct GetRequest {
  Step step = Step::Find;
  uint16_t match = MATCH_ANY;
  uint16_t form = RETURN_STRUCTURE;
  bool noRefresh = false;
  // Whether the step reads the caller's value: a find does, and so does a
  // step that matches against it.
  bool UsesValue() const { return step == Step::Find || match != MATCH_ANY; }
};

// Each field of the options word names exactly one choice (0 picks the
// default); anything else is refused before the handle is looked at.
bool DecodeGetOptions(uint16_t word, GetRequest &request);
// The outputs are the caller's: keyFound and primaryKey are Strings, record
// a structure or (RETURN_PACKED) a String.
Status RunGet(RecordsState *block, const GetRequest &request, const int16_t *keyNumber,
              const KeyArgument &keyValue, KorStr *keyFound, KorStr *primaryKey, void *record);

// The store rule of the low three bits of the put options (4 is the plain
// store, as 0 is); false for the values that name none.
bool DecodeStoreRule(uint16_t bits, StoreRule *rule);
// The record a put stores: the caller's structure, packed by the
// definitions, or the bytes of a String already packed.
struct RecordArgument {
  bool present = false;  // the caller gave a record variable
  bool packed = false;
  const void *structure = nullptr;
  const uint8_t *bytes = nullptr;
  uint32_t length = 0;
};
Status RunPut(RecordsState *block, const KeyArgument &primaryKey,
              const RecordArgument &record, StoreRule rule);
Status RunDelete(RecordsState *block, const KeyArgument &primaryKey);

enum class KeyPlace { BeforeFirst, AfterLast };
Status RunPlaceKey(RecordsState *block, const int16_t *keyNumber, KeyPlace place);
// Whether a close was asked for while a long move ran: the caller then
// closes the dataset once the move has returned.
enum class AfterMove { kKeepOpen, kClose };
Status RunMovePtr(RecordsState *block, const int16_t *keyNumber, const int32_t *count,
                  const int16_t *messageOption, AfterMove *after);
Status RunCancel(RecordsState *block);

}  // namespace kor

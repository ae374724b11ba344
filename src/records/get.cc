// Finding, stepping to and re-reading records by any key.
#include "records/records.h"

#include <cstring>

#include "format/key_text.h"
#include "format/string_args.h"
#include "index/group.h"
#include "index/search.h"
#include "index/sync.h"
#include "korbase.h"
#include "records/key_walk.h"
#include "records/packing.h"
#include "records/record_io.h"

namespace kor {
namespace {

constexpr size_t KEY_BUFFER = 256;

}  // namespace

bool DecodeGetOptions(uint16_t word, GetRequest &request) {
  switch (word & 0x000F) {
    case 0: case GET_FIND: request.step = Step::Find; break;
    case GET_NEXT: request.step = Step::Next; break;
    case GET_PREVIOUS: request.step = Step::Previous; break;
    case GET_CURRENT: request.step = Step::Current; break;
    default: return false;
  }
  uint16_t match = word & 0x0FF0;
  if (match == 0) match = MATCH_ANY;
  if ((match & (match - 1)) != 0) return false;
  request.match = match;
  uint16_t form = word & 0x7000;
  if (form == 0) form = RETURN_STRUCTURE;
  if (form != RETURN_STRUCTURE && form != RETURN_KEYS && form != RETURN_PACKED) return false;
  request.form = form;
  request.noRefresh = (word & NO_REFRESH) != 0;
  return request.step != Step::Find || request.match == MATCH_ANY;
}

namespace {

size_t TextLength(const uint8_t *text) { return std::strlen(reinterpret_cast<const char *>(text)); }

bool MatchPasses(uint16_t match, const uint8_t *found, const uint8_t *value) {
  if (match == MATCH_ANY) return true;  // every step of a walk: nothing to compare
  auto foundLength = static_cast<int32_t>(TextLength(found));
  auto valueLength = static_cast<int32_t>(TextLength(value));
  bool equal = foundLength == valueLength &&
               CompareText(true, found, foundLength, value, valueLength) == 0;
  int order = CompareText(true, found, UNBOUNDED, value, UNBOUNDED);
  switch (match) {
    case MATCH_EQUAL: return equal;
    case MATCH_PREFIX:
      return foundLength >= valueLength &&
             CompareText(true, found, valueLength, value, valueLength) == 0;
    case MATCH_NOT_EQUAL: return !equal;
    case MATCH_LESS: return order < 0;
    case MATCH_GREATER: return order > 0;
    case MATCH_LESS_EQUAL: return order <= 0;
    case MATCH_GREATER_EQUAL: return order >= 0;
    default: return true;
  }
}

Status RunStep(FieldsState *block, Step step, int keyNumber, const uint8_t *value,
               uint8_t *found, uint8_t *primary) {
  switch (step) {
    case Step::Find: return FindByKey(block, keyNumber, value, primary);
    case Step::Next: return NextByKey(block, keyNumber, found, primary);
    case Step::Previous: return PreviousByKey(block, keyNumber, found, primary);
    case Step::Current: return CurrentByKey(block, keyNumber, found, primary);
  }
  return Status::kBadParameterValue;
}

// A record not found under the primary key of the entry just reached: a
// secondary entry without its record (345), or, for a primary entry that
// the search for its own key cannot find again, a damaged dataset.
Status MissingRecord(int keyNumber, Status code) {
  if (code != Status::kNotFound) return code;
  return keyNumber > 0 ? Status::kSecondaryWithoutRecord : Status::kBadFile;
}

// The record of an answer, held until the answer stands: an answer taken
// again must leave the caller's record as the call found it, not as an
// attempt given up filled it (a record of 0 bytes leaves a packed String as
// it was, and a shorter record fills fewer fields of a structure).
// Either the record's bytes where they lie in the buffered group (a whole
// record reached by the primary key: nothing runs between the answer and
// its delivery that could change the buffer), or a copy: a PackedRecord
// with its length word, or nothing for one of 0 bytes.
struct AnswerRecord {
  const uint8_t *bytes = nullptr;  // the record in the buffered group
  uint32_t length = 0;
  OwnedBytes copy;
};

// A secondary entry whose record holds another value (or none) for that
// key: an index that does not describe its records. (Another process's
// change between the two reads is taken care of by the caller.)
Status FetchPacked(FieldsState *block, int keyNumber, const uint8_t *found, const uint8_t *primary,
                   AnswerRecord *record) {
  uint8_t indexKey[KEY_BUFFER + 1];
  indexKey[0] = PRIMARY_KEY_PREFIX;
  const size_t primaryLength = TextLength(primary);
  std::memcpy(indexKey + 1, primary, primaryLength + 1);
  if (keyNumber == 0) {
    if (const uint8_t *entry = WholeRecordHere(block, indexKey, primaryLength + 1)) {
      record->bytes = EntryData(entry);
      record->length = EntryDataLength(entry);
      return record->length == 0 ? Status::kEmptyPackedRecord : Status::kOk;
    }
  }
  Status code = MissingRecord(keyNumber, FetchRecordHere(block, indexKey, &record->copy));
  if (Ok(code) && keyNumber > 0 && !RecordHoldsValue(block, keyNumber, found, record->copy.get())) {
    code = Status::kBadFile;
  }
  if (Failed(code)) return code;
  if (record->copy.empty()) return Status::kEmptyPackedRecord;
  record->bytes = record->copy.get() + 2;
  record->length = Get16(record->copy.get());
  return Status::kOk;
}

Status FetchAnswerRecord(FieldsState *block, const GetRequest &request, int keyNumber,
                         const uint8_t *found, const uint8_t *primary, AnswerRecord *record) {
  if (request.form == RETURN_KEYS) return Status::kOk;
  if (request.form == RETURN_PACKED) return FetchPacked(block, keyNumber, found, primary, record);
  return MissingRecord(keyNumber, FetchRecordOf(block, primary, &record->copy, keyNumber, found));
}

// The record of an answer that stands, into the caller's String or
// structure; a failed answer leaves them as they were (a record of 0 bytes
// leaves the String so, with its keys already returned).
Status DeliverRecord(FieldsState *block, const GetRequest &request, Status code,
                     const AnswerRecord &answer, void *record) {
  if (Failed(code) || request.form == RETURN_KEYS) return code;
  if (request.form == RETURN_PACKED) return SetOutput(static_cast<KorStr *>(record), answer.bytes, answer.length);
  return UnpackRecord(answer.copy.get(), block->definitionText, record);
}

// One answer: the step, the key outputs and the record, fetched.
Status Answer(FieldsState *block, const GetRequest &request, int number, const uint8_t *value,
              KorStr *keyFound, KorStr *primaryKey, AnswerRecord *record) {
  // Texts up to their zero byte: a step that reports none leaves them empty.
  uint8_t found[KEY_BUFFER];
  uint8_t primary[KEY_BUFFER];
  found[0] = 0;
  primary[0] = 0;
  Status code = RunStep(block, request.step, number, value, found, primary);
  if (Failed(code)) return code;
  if (request.step != Step::Find) {
    code = SetOutput(keyFound, found, static_cast<uint32_t>(TextLength(found)));
    if (Failed(code)) return code;
  }
  if (!MatchPasses(request.match, found, value)) {
    // The end of a range; in groups out of order it may come before
    // entries of the range that lie further on.
    const Status damage = CheckGroupOrder(block);
    return Failed(damage) ? damage : Status::kNotFound;
  }
  if (request.step == Step::Find) {
    code = SetOutput(keyFound, value, static_cast<uint32_t>(TextLength(value)));
    if (Failed(code)) return code;
  }
  code = SetOutput(primaryKey, primary, static_cast<uint32_t>(TextLength(primary)));
  if (Failed(code)) return code;
  return FetchAnswerRecord(block, request, number, request.step == Step::Find ? value : found, primary, record);
}

struct Moment {
  uint32_t changes;
  uint32_t structure;
  bool operator==(const Moment &) const = default;
};

Moment MomentOf(const IndexState *block) {
  return {block->header.changeCount, block->header.structureCount};
}

// Answers taken again when the dataset moved under one.
constexpr int ANSWER_ATTEMPTS = 8;

Status GetRecord(FieldsState *block, const GetRequest &request, const int16_t *keyNumber,
                 const KeyArgument &keyValue, KorStr *keyFound, KorStr *primaryKey, void *record) {
  if (keyNumber == nullptr || keyFound == nullptr || primaryKey == nullptr) {
    return Status::kBadParameterValue;
  }
  if (request.form != RETURN_KEYS && record == nullptr) return Status::kBadParameterValue;
  int number = *keyNumber;
  KeyDescriptor *key = DescriptorOf(block, number);
  if (key == nullptr) return Status::kBadParameterValue;

  block->lockOnRefresh = 1;
  if (request.form != RETURN_KEYS && !request.noRefresh) {
    const Status code = RefreshHeader(block);
    if (Failed(code)) return code;
  }

  // A value longer than any key is refused only where the value is used.
  const uint8_t *value = keyValue.text;
  if (!keyValue.Fits(KEY_BUFFER) && request.UsesValue()) return Status::kInvalidKey;

  // A reader without the map lock reads the entry of its step and then the
  // record it names; each group read is checked against the counters, and
  // a read that met another process's change brings the copy up to date.
  // The copy's counters then differ from those the answer began with: the
  // entry and the record may belong to two states of the dataset (a
  // secondary entry whose record has since taken another value, or been
  // deleted), or a step may have been taken from a place found in the
  // other state. The answer is then taken again from the key's place as it
  // was before the call. A failure met while the counters stood still may
  // still come from bytes a change was writing; the map file tells.
  // The place is text up to its zero byte after the prefix byte.
  const bool shared = block->sharedMode != 0;
  uint8_t place[sizeof key->position];
  const size_t placeLength = shared ? 2 + strnlen(reinterpret_cast<const char *>(key->position) + 1, sizeof place - 2) : 0;
  if (shared) std::memcpy(place, key->position, placeLength);
  for (int attempt = 0; attempt < ANSWER_ATTEMPTS; ++attempt) {
    const Moment before = MomentOf(block);
    AnswerRecord answer;
    const Status code = Answer(block, request, number, value, keyFound, primaryKey, &answer);
    if (!shared) return DeliverRecord(block, request, code, answer, record);
    bool moved = !(MomentOf(block) == before);
    if (!moved && Failed(code) && code != Status::kNotFound) moved = Failed(VerifyUnchanged(block));
    if (!moved && code != Status::kReadMoved) return DeliverRecord(block, request, code, answer, record);
    std::memcpy(key->position, place, placeLength);
    block->cursor.Pend();  // the step finds its place by the key's text
  }
  return Status::kBusy;
}

}  // namespace
}  // namespace kor

using namespace kor;

Status kor::RunGet(RecordsState *block, const GetRequest &request, const int16_t *keyNumber,
                   const KeyArgument &keyValue, KorStr *keyFound, KorStr *primaryKey, void *record) {
  Status result = Status::kBusy;
  if (block->longOperation == nullptr) {
    result = GetRecord(block, request, keyNumber, keyValue, keyFound, primaryKey, record);
  }
  block->lockOnRefresh = 0;
  (void)WriteBack(block, WriteBackScope::kDue);
  return result;
}

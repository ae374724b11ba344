#include "dictionary/dictionary.h"

#include <cstring>

#include "files/map_lock.h"
#include "format/string_args.h"
#include "index/group.h"
#include "index/insert.h"
#include "index/remove.h"
#include "index/search.h"
#include "index/sync.h"
#include "korbase.h"
#include "records/record_io.h"

namespace kor {
namespace {

constexpr size_t MAX_INDEX_KEY = 255;
// An entry key (at most 255 bytes) and its zero byte.
constexpr size_t NAME_KEY_BUFFER = MAX_INDEX_KEY + 1;
// The field whose key prefix is the dictionary's own.
constexpr int DICTIONARY_FIELD = DICTIONARY_PREFIX - KEY_PREFIX_BASE;

// With a key on that field its secondary entries would share the
// dictionary's run of the index, and each walk would return the other's
// entries; such a dataset has no dictionary.
bool DictionaryShadowed(const RecordsState *state) {
  return state->keyMap[DICTIONARY_FIELD] >= 0;
}

// A step that reached no entry: its failure, or KOR_NOT_FOUND at the end.
Status MissStatus(const Found &found) { return Failed(found.status) ? found.status : Status::kNotFound; }

// Names are used as passed, up to their first zero byte.
uint32_t NameLength(const KorStr *name) {
  uint32_t length = InputLength(name);
  if (length == 0) return 0;
  const uint8_t *bytes = plat::StrBytes(*name);
  const void *zero = std::memchr(bytes, 0, length);
  return zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - bytes)
                         : length;
}

// DICTIONARY_PREFIX and the first length bytes of the name, zero-ended.
void BuildEntryKey(const KorStr *name, uint32_t length, uint8_t *key) {
  key[0] = DICTIONARY_PREFIX;
  if (length > 0) std::memcpy(key + 1, plat::StrBytes(*name), length);
  key[1 + length] = 0;
}

void CopyEntryKey(const uint8_t *entry, uint8_t *key) {
  std::memcpy(key, EntryKey(entry), EntryKeyLength(entry));
  key[EntryKeyLength(entry)] = 0;
}

// The text of an entry the walk reached; other keys' records are not read.
Status ReadReached(RecordsState *state, const uint8_t *entry, uint8_t *key,
                   OwnedBytes *text) {
  CopyEntryKey(entry, key);
  if (key[0] != DICTIONARY_PREFIX) return Status::kOk;
  return ReadRecordImage(state, text, entry);
}

Status WriteDict(RecordsState *state, const KorStr *name, const KorStr *text) {
  uint32_t length = NameLength(name);
  uint16_t limit = state->header.firstKeyRecordSize;
  if (length == 0 || (limit != 0 && length > limit)) return Status::kBadParameterValue;
  // The entry key must fit the index: refused here, before any counter moves.
  if (length + 1 > MAX_INDEX_KEY || length + 1 > limit) return Status::kInvalidKey;
  // A longer text could be stored but never assembled again.
  uint32_t textLength = InputLength(text);
  if (textLength > ASSEMBLY_LIMIT) return Status::kBadParameterValue;
  uint8_t key[NAME_KEY_BUFFER];
  BuildEntryKey(name, length, key);
  // An entry replaced half-way is taken back (by the guard) rather than
  // written.
  ChangeGuard guard(state);
  ++state->header.structureCount;
  ++state->header.changeCount;
  state->headerDirty = 1;
  const uint8_t *bytes = textLength > 0 ? plat::StrBytes(*text) : nullptr;
  const Status code = WriteDictEntry(state, key, bytes, static_cast<uint16_t>(textLength));
  if (Ok(code)) guard.Commit();
  return code;
}

Status ReadDict(RecordsState *state, KorStr *name, KorStr *text, DictRead request) {
  OwnedBytes textBlock;
  Status code = Status::kOk;
  if (request.step != DictStep::kByName) {
    uint8_t key[MAX_INDEX_KEY + 1];
    code = request.step == DictStep::kNext ? NextDictEntry(state, key, &textBlock)
                                           : PreviousDictEntry(state, key, &textBlock);
    if (Ok(code) && key[0] != DICTIONARY_PREFIX) code = Status::kNotFound;  // walk left it
    if (Ok(code)) {
      const uint8_t *entryName = key + 1;
      code = SetOutput(name, entryName, static_cast<uint32_t>(std::strlen(
                                            reinterpret_cast<const char *>(entryName))));
    }
  } else {
    uint32_t length = NameLength(name);
    if (length > state->header.firstKeyRecordSize) return Status::kBadParameterValue;
    if (length + 1 > MAX_INDEX_KEY) return Status::kInvalidKey;
    uint8_t key[NAME_KEY_BUFFER];
    BuildEntryKey(name, length, key);
    code = FetchRecord(state, key, &textBlock);
  }
  if (Ok(code)) {
    bool empty = request.namesOnly || textBlock.empty();
    code = SetOutput(text, empty ? nullptr : textBlock.get() + 2, empty ? 0 : Get16(textBlock.get()));
  }
  return code;
}

Status DeleteDict(RecordsState *state, const KorStr *name) {
  uint32_t length = NameLength(name);
  if (length == 0) return Status::kOk;
  if (length + 1 > MAX_INDEX_KEY) return Status::kInvalidKey;
  // Refused before the counter moves: a read-only copy of the header must
  // stay what the map file holds.
  if (!state->writable) return Status::kAccessDenied;
  uint8_t key[NAME_KEY_BUFFER];
  BuildEntryKey(name, length, key);
  ChangeGuard guard(state);
  ++state->header.changeCount;
  state->headerDirty = 1;
  const Status code = DeleteDictEntry(state, key);
  if (Ok(code)) guard.Commit();
  return code;
}

}  // namespace

Status WriteDictEntry(RecordsState *state, const uint8_t *entryKey, const uint8_t *text,
                      uint16_t textLength) {
  size_t length = strnlen(reinterpret_cast<const char *>(entryKey), MAX_INDEX_KEY + 1);
  if (length < 1 || length > MAX_INDEX_KEY) return Status::kInvalidKey;
  return StoreRecord(state, entryKey, text, textLength, StoreRule::kAny);
}

Status DeleteDictEntry(RecordsState *state, const uint8_t *entryKey) {
  size_t length = strnlen(reinterpret_cast<const char *>(entryKey), MAX_INDEX_KEY + 1);
  if (length < 1 || length > MAX_INDEX_KEY) return Status::kInvalidKey;
  if (Status code = DeleteRecord(state, entryKey); Failed(code)) return code;
  // The cursor waits where the entry was; the entry is gone, so the search
  // can only put it there (or fail, which the next step then reports).
  (void)FindKey(state, entryKey);
  return Status::kOk;
}

Status NextDictEntry(RecordsState *state, uint8_t *key, OwnedBytes *text) {
  text->Reset();
  Found step = NextEntry(state);
  while (step.entry != nullptr && !IsFirstSegment(EntrySegment(step.entry))) step = NextEntry(state);
  if (step.entry == nullptr) return MissStatus(step);
  return ReadReached(state, step.entry, key, text);
}

Status PreviousDictEntry(RecordsState *state, uint8_t *key, OwnedBytes *text) {
  text->Reset();
  // Back over first and middle pieces to the last piece of a record.
  Found step = PrevEntry(state);
  while (step.entry != nullptr && static_cast<int16_t>(EntrySegment(step.entry)) > -1) step = PrevEntry(state);
  if (step.entry == nullptr) return MissStatus(step);
  return ReadReached(state, step.entry, key, text);
}

}  // namespace kor

using namespace kor;

DictRead kor::DecodeDictOptions(uint16_t word) {
  DictRead request;
  if ((word & DICT_NEXT) != 0) {
    request.step = DictStep::kNext;
  } else if ((word & DICT_PREVIOUS) != 0) {
    request.step = DictStep::kPrevious;
  }
  request.namesOnly = (word & DICT_NAMES_ONLY) != 0;
  return request;
}

Status kor::RunWriteDict(RecordsState *state, KorStr *name, KorStr *text) {
  Status result = Status::kOk;
  if (!state->writable) {
    result = Status::kAccessDenied;
  } else if (DictionaryShadowed(state)) {
    result = Status::kBadParameterValue;
  } else {
    return UnderMapLock(state, [&] { return WriteDict(state, name, text); });
  }
  (void)WriteBack(state, WriteBackScope::kDue);
  return result;
}

Status kor::RunReadDict(RecordsState *state, KorStr *name, KorStr *text,
                        std::optional<DictRead> request) {
  Status result = Status::kNotFound;
  if (!request) {
    result = Status::kBadParameterValue;
  } else if (!DictionaryShadowed(state)) {
    state->lockOnRefresh = 1;
    result = RefreshHeader(state);
    if (Ok(result)) result = ReadDict(state, name, text, *request);
    // A read that kept meeting other processes' changes: the caller asks
    // again (the group layer's own status for it is no caller's code).
    if (result == Status::kReadMoved) result = Status::kBusy;
  }
  state->lockOnRefresh = 0;
  (void)WriteBack(state, WriteBackScope::kDue);
  return result;
}

Status kor::RunDeleteDict(RecordsState *state, KorStr *name) {
  if (DictionaryShadowed(state)) {
    (void)WriteBack(state, WriteBackScope::kDue);
    return Status::kBadParameterValue;
  }
  return UnderMapLock(state, [&] { return DeleteDict(state, name); });
}

Status kor::RunSetDictBof(RecordsState *state) {
  const Status result = ReadUnderMapLock(state, [&] {
    const uint8_t start[2] = {DICTIONARY_PREFIX, 0};
    // Pending before the first entry; a search that failed leaves no
    // position, which the next step reports.
    (void)FindKey(state, start);
    return Status::kOk;
  });
  (void)WriteBack(state, WriteBackScope::kDue);
  return result;
}

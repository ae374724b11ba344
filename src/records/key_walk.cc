#include "records/key_walk.h"

#include <cstring>

#include "fields/key_definitions.h"
#include "format/key_text.h"
#include "index/group.h"
#include "index/search.h"
#include "records/packing.h"
#include "records/record_io.h"

namespace kor {
namespace {

constexpr size_t OUTPUT_BUFFER = 256;
constexpr size_t AFTER_LAST_LENGTH = 254;  // longer than any key text

bool IsPrimary(const KeyLayout *layout, const KeyDescriptor *key) {
  return key == layout->keyTable.get();
}

uint8_t PrefixOf(const KeyDescriptor *key) { return key->position[0]; }

bool OnKey(const uint8_t *entry, uint8_t prefix) {
  return entry != nullptr && EntryKeyLength(entry) >= 1 && EntryKey(entry)[0] == prefix;
}

// A search or step that reached no entry: its failure, or kNotFound.
Status MissCode(const Found &found) {
  return Failed(found.status) ? found.status : Status::kNotFound;
}

// The entry under the shared cursor when it belongs to this key. A buffer
// that a refresh dropped (no group held) no longer describes the dataset,
// so the key then finds its place again by its position text.
uint8_t *CursorOnKey(IndexState *block, uint8_t prefix) {
  if (block->cursor.group() == 0) return nullptr;
  uint8_t *entry = CurrentEntry(block).entry;
  return OnKey(entry, prefix) ? entry : nullptr;
}

// The entry's key text (after its prefix) becomes the key's place.
void TakePlace(KeyDescriptor *key, const uint8_t *entry) {
  size_t length = EntryKeyLength(entry) - 1u;
  std::memcpy(key->position + 1, EntryKey(entry) + 1, length);
  key->position[1 + length] = 0;
}

// Key found and primary key of the key's place: a secondary entry's text is
// the value, the separator and the primary key; a primary entry's text is
// the primary key alone.
void ReportPlace(const KeyLayout *layout, const KeyDescriptor *key, uint8_t *keyFound,
                 uint8_t *primaryKey) {
  const uint8_t *text = key->position + 1;
  size_t length = strnlen(reinterpret_cast<const char *>(text), OUTPUT_BUFFER - 1);
  size_t valueLength = length;
  const uint8_t *primary = text;
  size_t primaryLength = length;
  if (!IsPrimary(layout, key)) {
    const void *separator = std::memchr(text, KEY_VALUE_SEPARATOR, length);
    if (separator != nullptr) {
      valueLength = static_cast<size_t>(static_cast<const uint8_t *>(separator) - text);
      primary = text + valueLength + 1;
      primaryLength = length - valueLength - 1;
    } else {
      primaryLength = 0;  // a damaged secondary entry names no record
    }
  }
  if (keyFound != nullptr) {
    std::memcpy(keyFound, text, valueLength);
    keyFound[valueLength] = 0;
  }
  if (primaryKey != nullptr) {
    std::memcpy(primaryKey, primary, primaryLength);
    primaryKey[primaryLength] = 0;
  }
}

// A secondary entry carries exactly the searched value when its text holds
// the separator right after the value and the bytes before it are the value.
bool CarriesValue(const uint8_t *entry, const uint8_t *searchKey, size_t valueLength) {
  if (!OnKey(entry, searchKey[0])) return false;
  if (EntryKeyLength(entry) <= 1 + valueLength) return false;
  if (EntryKey(entry)[1 + valueLength] != KEY_VALUE_SEPARATOR) return false;
  auto length = static_cast<int32_t>(1 + valueLength);
  return CompareText(true, EntryKey(entry), length, searchKey, length) == 0;
}

// The cursor on the key's place: on the entry the place names, or pending
// before the first entry above it (no entry, and the status of a failure).
Found FindPlace(IndexState *block, KeyDescriptor *key) {
  uint8_t *entry = CursorOnKey(block, PrefixOf(key));
  if (entry != nullptr) return {entry, Status::kOk};
  return FindKey(block, key->position);
}

// A key that was not found, or a walk that reached the end of its key, in
// a dataset whose groups are out of order or named twice may have missed
// records that are there: that is reported as damage, not as "not found".
Status MissOr(IndexState *block, Status code) {
  if (code != Status::kNotFound) return code;
  return FirstFailure(CheckGroupOrder(block), code);
}

// The key's place before a step, to tell whether the step went on: the
// prefix byte and the text up to its zero byte.
struct PlaceBefore {
  uint8_t text[sizeof KeyDescriptor::position];
  size_t length;
};

void Remember(const KeyDescriptor *key, PlaceBefore *before) {
  before->length = 2 + strnlen(reinterpret_cast<const char *>(key->position) + 1, sizeof before->text - 2);
  std::memcpy(before->text, key->position, before->length);
}

// A step forward must reach a key above the place it started from (above
// every key when the place was before the first entry), a step back one
// below it. Anything else would revisit keys already passed: in a damaged
// dataset (groups out of order, a slot named twice in the table) such a
// walk could go round for ever. The place is then left as it was.
enum class Way { kForward, kBack };
bool Advanced(KeyDescriptor *key, const PlaceBefore &before, Way way) {
  // Both places up to the shorter one's zero byte, that byte included.
  const size_t was = before.length - 2;
  const size_t now = strnlen(reinterpret_cast<const char *>(key->position) + 1, was + 1);
  int order = CompareFolded(key->position + 1, before.text + 1, (now < was ? now : was) + 1);
  if (way == Way::kForward ? order > 0 : order < 0) return true;
  std::memcpy(key->position, before.text, before.length);
  return false;
}

}  // namespace

KeyDescriptor *DescriptorOf(FieldsState *block, int keyNumber) {
  if (block == nullptr || ReadyKeyTable(block) == nullptr) return nullptr;
  if (keyNumber < 0 || keyNumber > 255) return nullptr;
  int index = block->keyMap[keyNumber];
  if (index < 0 || index >= block->keyCount) return nullptr;
  return &block->keyTable[index];
}

void PlaceBeforeFirst(KeyDescriptor *key) { key->position[1] = 0; }

void PlaceAfterLast(KeyDescriptor *key) {
  std::memset(key->position + 1, 0xFF, AFTER_LAST_LENGTH);
  key->position[1 + AFTER_LAST_LENGTH] = 0;
}

Status FindByKey(FieldsState *block, int keyNumber, const uint8_t *value,
                 uint8_t *primaryKey) {
  KeyDescriptor *key = DescriptorOf(block, keyNumber);
  if (key == nullptr) return Status::kBadParameterValue;
  size_t valueLength = strnlen(reinterpret_cast<const char *>(value), OUTPUT_BUFFER);
  if (valueLength == 0 || valueLength > key->maxKeyLength || valueLength > OUTPUT_BUFFER - 2) {
    return Status::kInvalidKey;
  }
  std::memcpy(key->newEntry + 1, value, valueLength);
  key->newEntry[1 + valueLength] = 0;
  std::memcpy(key->position + 1, value, valueLength + 1);

  Found found = FindKey(block, key->newEntry);
  if (!IsPrimary(block, key)) {
    // Secondary entries go on past the value with the separator and the
    // primary key, so the search stops just before the first of them.
    if (found.entry == nullptr && Ok(found.status)) found = NextEntry(block);
    if (!CarriesValue(found.entry, key->newEntry, valueLength)) found.entry = nullptr;
  }
  if (found.entry == nullptr) {
    // The place stays the value searched, so a step forward continues with
    // the first entry above it.
    block->cursor.Pend();
    return MissOr(block, MissCode(found));
  }
  TakePlace(key, found.entry);
  ReportPlace(block, key, nullptr, primaryKey);
  return Status::kOk;
}

Status NextByKey(FieldsState *block, int keyNumber, uint8_t *keyFound,
                 uint8_t *primaryKey) {
  KeyDescriptor *key = DescriptorOf(block, keyNumber);
  if (key == nullptr) return Status::kBadParameterValue;
  PlaceBefore before;
  Remember(key, &before);
  Found step = FindPlace(block, key);
  // Past the remaining pieces of the record the key stands on.
  while (step.entry != nullptr && static_cast<int16_t>(EntrySegment(step.entry)) > 0) {
    step = NextEntry(block);
  }
  // A failed read or a change that could not be bridged keeps the place, so
  // that the caller can step again from it.
  if (step.entry == nullptr && Failed(step.status)) return step.status;
  step = NextEntry(block);
  // Pieces that continue the record just passed (another process may have
  // made it longer since it was passed) are part of it, not a next record.
  while (step.entry != nullptr && !IsFirstSegment(EntrySegment(step.entry)) &&
         CompareEntryKey(step.entry, key->position) == 0) {
    step = NextEntry(block);
  }
  if (OnKey(step.entry, PrefixOf(key))) {
    TakePlace(key, step.entry);
    if (!Advanced(key, before, Way::kForward)) return Status::kBadFile;
    ReportPlace(block, key, keyFound, primaryKey);
    return Status::kOk;
  }
  if (step.entry == nullptr && Failed(step.status)) return step.status;
  PlaceAfterLast(key);
  return MissOr(block, Status::kNotFound);
}

Status PreviousByKey(FieldsState *block, int keyNumber, uint8_t *keyFound,
                     uint8_t *primaryKey) {
  KeyDescriptor *key = DescriptorOf(block, keyNumber);
  if (key == nullptr) return Status::kBadParameterValue;
  PlaceBefore before;
  Remember(key, &before);
  Found step = FindPlace(block, key);
  // Back to the first piece of the record the key stands on.
  while (step.entry != nullptr) {
    auto segment = static_cast<int16_t>(EntrySegment(step.entry));
    if (segment < 2 && segment >= -1) break;
    step = PrevEntry(block);
  }
  if (step.entry == nullptr && Failed(step.status)) return step.status;
  step = PrevEntry(block);
  if (OnKey(step.entry, PrefixOf(key))) {
    TakePlace(key, step.entry);
    if (!Advanced(key, before, Way::kBack)) return Status::kBadFile;
    ReportPlace(block, key, keyFound, primaryKey);
    return Status::kOk;
  }
  if (step.entry == nullptr && Failed(step.status)) return step.status;
  PlaceBeforeFirst(key);
  return MissOr(block, Status::kNotFound);
}

Status CurrentByKey(FieldsState *block, int keyNumber, uint8_t *keyFound,
                    uint8_t *primaryKey) {
  KeyDescriptor *key = DescriptorOf(block, keyNumber);
  if (key == nullptr) return Status::kBadParameterValue;
  Found found = FindPlace(block, key);
  if (found.entry == nullptr && !IsPrimary(block, key) && Ok(found.status)) {
    // A place that is a value alone (left by a find that failed) is current
    // only when an entry with exactly that value has appeared since.
    size_t length = strnlen(reinterpret_cast<const char *>(key->position + 1), OUTPUT_BUFFER);
    if (std::memchr(key->position + 1, KEY_VALUE_SEPARATOR, length) == nullptr) {
      found = NextEntry(block);
      if (found.entry != nullptr && !CarriesValue(found.entry, key->position, length)) {
        found.entry = nullptr;
        block->cursor.Pend();
      }
    }
  }
  if (found.entry == nullptr) return MissCode(found);
  const uint8_t *entry = found.entry;
  if (!OnKey(entry, PrefixOf(key))) return Status::kNotFound;
  TakePlace(key, entry);
  std::memcpy(key->newEntry + 1, key->position + 1, EntryKeyLength(entry));
  ReportPlace(block, key, keyFound, primaryKey);
  return Status::kOk;
}

bool RecordHoldsValue(FieldsState *block, int keyNumber, const uint8_t *value, const uint8_t *record) {
  KeyDescriptor *key = DescriptorOf(block, keyNumber);
  if (key == nullptr || IsPrimary(block, key) || record == nullptr) return true;
  // The values go to the descriptors' old-entry buffers, which every change
  // fills afresh; they are emptied again here.
  const Status code = ExtractSecondaryKeys(block->keyTable.get(), block->keyCount, record, block->definitionText, KeyValues::kOld);
  const bool holds = Failed(code) || CompareText(true, key->oldEntry + 1, UNBOUNDED, value, UNBOUNDED) == 0;
  for (int16_t i = 1; i < block->keyCount; ++i) block->keyTable[i].oldEntry[1] = 0;
  return holds;
}

Status FetchRecordOf(FieldsState *block, const uint8_t *primaryKey, OwnedBytes *record, int keyNumber,
                     const uint8_t *value) {
  record->Reset();
  KeyDescriptor *primary = block->keyTable.get();
  if (primary == nullptr) return Status::kBadParameterValue;
  size_t length = strnlen(reinterpret_cast<const char *>(primaryKey), OUTPUT_BUFFER);
  if (std::memchr(primaryKey, KEY_VALUE_SEPARATOR, length) != nullptr) {
    return Status::kBadParameterValue;
  }
  // A damaged secondary entry without a primary key names no record.
  if (length == 0) return Status::kNotFound;
  if (length > OUTPUT_BUFFER - 2) return Status::kInvalidKey;
  std::memcpy(primary->newEntry + 1, primaryKey, length);
  primary->newEntry[1 + length] = 0;
  if (Status code = FetchRecordHere(block, primary->newEntry, record); Failed(code)) return code;
  if (keyNumber > 0 && !RecordHoldsValue(block, keyNumber, value, record->get())) {
    record->Reset();
    return Status::kBadFile;
  }
  return Status::kOk;
}

}  // namespace kor

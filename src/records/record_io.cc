#include "records/record_io.h"

#include <cassert>
#include <cstring>

#include "files/journal.h"
#include "format/key_text.h"
#include "format/string_args.h"
#include "index/cache.h"
#include "index/group.h"
#include "index/insert.h"
#include "index/remove.h"
#include "index/search.h"
#include "index/sync.h"

namespace kor {
namespace {

constexpr size_t ENTRY_BUFFER = 256;  // oldEntry, newEntry: prefix, text, zero

size_t TextLength(const uint8_t *text, size_t capacity) {
  return strnlen(reinterpret_cast<const char *>(text), capacity);
}

// An entry whose length cannot even hold its own key would make its data
// length wrap around; such an entry is treated as damage, never read.
bool EntryIsSound(const uint8_t *entry) {
  return EntryLength(entry) >= EntryKeyLength(entry) + 5u;
}

// The whole record in one entry: copied into a block of its own.
Status CopyWholeRecord(const uint8_t *entry, OwnedBytes *record) {
  uint16_t length = EntryDataLength(entry);
  if (length == 0) return Status::kOk;  // a record of 0 bytes travels as no block
  if (!record->Allocate(2u + length, Fill::kAsIs)) return Status::kOutOfMemory;
  Put16(record->get(), length);
  std::memcpy(record->get() + 2, EntryData(entry), length);
  return Status::kOk;
}

// Hands over the assembly area as the record: the data already starts after
// the two length bytes, so no second copy is made. The area is shrunk to the
// record's size when the allocator allows it.
void FinishAssembly(OwnedBytes &area, uint32_t total, OwnedBytes *record) {
  if (total == 0) return;
  Put16(area.get(), static_cast<uint16_t>(total));
  (void)area.Resize(2u + total);  // kept whole when it cannot shrink
  *record = std::move(area);
}

// From the first piece on: each following entry must be a continuation, and
// the one with a negative number is the last.
Status AssembleForward(IndexState *block, const uint8_t *first, OwnedBytes *record) {
  OwnedBytes area;
  if (!area.Allocate(2u + ASSEMBLY_LIMIT, Fill::kAsIs)) return Status::kOutOfMemory;
  uint32_t total = EntryDataLength(first);
  std::memcpy(area.get() + 2, EntryData(first), total);
  for (;;) {
    const uint8_t *piece = NextEntry(block).entry;
    Status code = Status::kOk;
    if (piece == nullptr) {
      code = Status::kNoRecord;
    } else if (!EntryIsSound(piece)) {
      code = Status::kDataValidityCheck;
    } else if (IsFirstSegment(EntrySegment(piece))) {
      code = Status::kNewRecordInChain;
    } else if (total + EntryDataLength(piece) > ASSEMBLY_LIMIT) {
      code = Status::kRecordTooLong;
    }
    if (Failed(code)) return code;
    std::memcpy(area.get() + 2 + total, EntryData(piece), EntryDataLength(piece));
    total += EntryDataLength(piece);
    if (static_cast<int16_t>(EntrySegment(piece)) < 0) break;
  }
  FinishAssembly(area, total, record);
  return Status::kOk;
}

// From the last piece back: the pieces are gathered towards the end of the
// area and moved to its front once piece 1 is reached.
Status AssembleBackward(IndexState *block, const uint8_t *last, OwnedBytes *record) {
  OwnedBytes area;
  if (!area.Allocate(2u + ASSEMBLY_LIMIT, Fill::kAsIs)) return Status::kOutOfMemory;
  uint8_t *end = area.get() + 2 + ASSEMBLY_LIMIT;
  uint32_t total = EntryDataLength(last);
  std::memcpy(end - total, EntryData(last), total);
  for (;;) {
    const uint8_t *piece = PrevEntry(block).entry;
    Status code = Status::kOk;
    if (piece == nullptr) {
      code = Status::kNoRecord;
    } else if (!EntryIsSound(piece)) {
      code = Status::kDataValidityCheck;
    } else if (static_cast<int16_t>(EntrySegment(piece)) <= 0) {
      code = Status::kNewRecordInChain;
    } else if (total + EntryDataLength(piece) > ASSEMBLY_LIMIT) {
      code = Status::kRecordTooLong;
    }
    if (Failed(code)) return code;
    total += EntryDataLength(piece);
    std::memcpy(end - total, EntryData(piece), EntryDataLength(piece));
    if (EntrySegment(piece) == 1) break;
  }
  std::memmove(area.get() + 2, end - total, total);
  FinishAssembly(area, total, record);
  return Status::kOk;
}

// Builds prefix, value, separator and primary key in the entry buffer.
// False when the composed key would not fit it.
bool ComposeSecondaryEntry(uint8_t *entry, const uint8_t *primaryKey) {
  size_t valueLength = TextLength(entry + 1, ENTRY_BUFFER - 1);
  size_t keyLength = TextLength(primaryKey, ENTRY_BUFFER - 1);
  if (1 + valueLength + 1 + keyLength + 1 > ENTRY_BUFFER) return false;
  entry[1 + valueLength] = KEY_VALUE_SEPARATOR;
  std::memcpy(entry + 2 + valueLength, primaryKey, keyLength);
  entry[2 + valueLength + keyLength] = 0;
  return true;
}

// Keeps one secondary key's entry in step with its new value.
Status UpdateOneKey(IndexState *block, KeyDescriptor &key, const uint8_t *primaryKey,
                     SecondaryChange change) {
  const bool removeOld = change != SecondaryChange::kAddNew;
  const bool addNew = change != SecondaryChange::kRemoveOld;
  if (CompareText(true, key.newEntry + 1, UNBOUNDED, key.oldEntry + 1, UNBOUNDED) == 0) {
    return Status::kOk;  // unchanged, or changed only in letter case
  }
  // An old value too long to compose was never stored, so there is nothing
  // to remove for it.
  if (removeOld && key.oldEntry[1] != 0 && ComposeSecondaryEntry(key.oldEntry, primaryKey)) {
    const Status code = DeleteRecord(block, key.oldEntry);
    if (Failed(code) && code != Status::kNotFound) return code;
  }
  if (addNew && key.newEntry[1] != 0) {
    if (!ComposeSecondaryEntry(key.newEntry, primaryKey)) return Status::kInvalidSecondaryKey;
    if (Status code = StoreRecord(block, key.newEntry, nullptr, 0, StoreRule::kAny); Failed(code)) return code;
  }
  return Status::kOk;
}

}  // namespace

void ClearKeyEntries(KeyDescriptor *table, int16_t keyCount) {
  if (table == nullptr) return;
  for (int16_t i = 0; i < keyCount; ++i) {
    table[i].oldEntry[1] = 0;
    table[i].newEntry[1] = 0;
  }
}

constexpr int REASSEMBLY_ATTEMPTS = 8;

Status FetchRecord(IndexState *block, const uint8_t *indexKey, OwnedBytes *record) {
  record->Reset();
  size_t length = TextLength(indexKey, 256);
  if (length < 1 || length > 255) return Status::kInvalidKey;
  // A record of several groups read without the map lock may meet another
  // process's change between its pieces; the group layer then brings the
  // copy up to date, which shows here as moved counters, and the pieces
  // gathered so far may belong to two versions: the record is read again.
  for (int attempt = 0; attempt < REASSEMBLY_ATTEMPTS; ++attempt) {
    const Found found = FindKey(block, indexKey);
    if (found.entry == nullptr) return Failed(found.status) ? found.status : Status::kNotFound;
    const uint8_t *entry = found.entry;
    const uint32_t changes = block->header.changeCount, structure = block->header.structureCount;
    const Status code = ReadRecordImage(block, record, entry);
    if (block->header.changeCount == changes && block->header.structureCount == structure) return code;
    record->Reset();
  }
  return Status::kBusy;
}

const uint8_t *WholeRecordHere(IndexState *block, const uint8_t *indexKey, size_t keyLength) {
  const uint32_t at = block->cursor.offset();
  const uint32_t size = block->header.groupSize;
  if (block->cursor.group() != 0 && !block->cursor.pending() && at >= GROUP_HEADER && at + 6 <= size) {
    const uint8_t *e = block->groupBuffer.get() + at;
    const uint32_t length = EntryLength(e);
    // A key taken from this very entry matches byte for byte; only another
    // spelling of it needs the folding comparison.
    if (length >= 6 && at + length <= size && EntryKeyLength(e) + 5u <= length &&
        EntrySegment(e) == 0xFFFF && EntryKeyLength(e) == keyLength &&
        (std::memcmp(EntryKey(e), indexKey, keyLength) == 0 || CompareFolded(EntryKey(e), indexKey, keyLength) == 0)) {
      return e;
    }
  }
  return nullptr;
}

Status FetchRecordHere(IndexState *block, const uint8_t *indexKey, OwnedBytes *record) {
  const size_t keyLength = std::strlen(reinterpret_cast<const char *>(indexKey));
  if (const uint8_t *e = WholeRecordHere(block, indexKey, keyLength)) return ReadRecordImage(block, record, e);
  return FetchRecord(block, indexKey, record);
}

Status ReadRecordImage(IndexState *block, OwnedBytes *record, const uint8_t *entry) {
  record->Reset();
  if (!EntryIsSound(entry)) return Status::kDataValidityCheck;
  auto segment = static_cast<int16_t>(EntrySegment(entry));
  if (segment == -1) return CopyWholeRecord(entry, record);
  if (segment == 1) return AssembleForward(block, entry, record);
  if (segment < -1) return AssembleBackward(block, entry, record);
  return Status::kMiddleSegment;
}

Status UpdateSecondaryIndex(FieldsState *block, SecondaryChange change) {
  KeyDescriptor *table = ReadyKeyTable(block);
  if (table == nullptr) return Status::kOk;
  const uint8_t *primaryKey = table[0].newEntry + 1;
  for (int16_t i = 1; i < block->keyCount; ++i) {
    const Status code = UpdateOneKey(block, table[i], primaryKey, change);
    if (Failed(code)) return code;
  }
  return Status::kOk;
}

KeyArgument TakeKeyArgument(const KorStr *arg) {
  KeyArgument key;
  uint32_t length = InputLength(arg);
  if (length > 0) {
    const uint8_t *bytes = plat::StrBytes(*arg);
    const void *zero = std::memchr(bytes, 0, length);
    if (zero != nullptr) length = static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - bytes);
  }
  key.givenLength = length;
  if (!key.Fits(sizeof key.text)) length = 0;
  if (length > 0) std::memcpy(key.text, plat::StrBytes(*arg), length);
  key.text[length] = 0;
  // Normalising changes only spaces: a key without one is left as it is.
  if (std::memchr(key.text, ' ', length) != nullptr) NormalizeKey(key.text);
  return key;
}

Status TakePrimaryKey(KeyLayout *layout, const KeyArgument &key) {
  KeyDescriptor &primary = layout->keyTable[0];
  uint8_t *text = primary.newEntry + 1;
  const size_t capacity = sizeof primary.newEntry - 1;
  // A key longer than the buffer is longer than any key can be (252 bytes
  // at most), so it is refused before anything is copied. The buffer is
  // left zero after the key's text.
  const size_t length = key.Fits(capacity) ? TextLength(key.text, capacity) : 0;
  std::memcpy(text, key.text, length);
  std::memset(text + length, 0, capacity - length);
  if (!key.Fits(capacity)) return Status::kInvalidKey;
  if (length == 0 || length > primary.maxKeyLength) return Status::kInvalidKey;
  if (std::memchr(text, KEY_VALUE_SEPARATOR, length) != nullptr) return Status::kInvalidKey;
  return Status::kOk;
}

namespace {
[[maybe_unused]] uint32_t TableBytes(const MapHeader &h) {
  return (static_cast<uint32_t>(h.groupCount) + h.spareGroups) * 4u;
}

ChangeGuard::BufferState BufferStateOf(const IndexState &block) {
  return {block.cursor, block.groupDirty, block.headerDirty, block.firstKeyChanged, block.recordSplit};
}

void RestoreBufferState(const ChangeGuard::BufferState &state, IndexState &block) {
  block.cursor = state.cursor;
  block.groupDirty = state.groupDirty;
  block.headerDirty = state.headerDirty;
  block.firstKeyChanged = state.firstKeyChanged;
  block.recordSplit = state.recordSplit;
}
}  // namespace

void ChangeGuard::Take(IndexState *block) {
  Release();
  if (block->groupTable.empty() || block->groupBuffer.empty()) return;
#ifndef NDEBUG
  const uint32_t tableBytes = TableBytes(block->header);
  if (table_.Allocate(tableBytes ? tableBytes / 4u : 1u, Fill::kAsIs)) {
    std::memcpy(table_.get(), block->groupTable.get(), tableBytes);
  }
#endif
  std::memcpy(&header_, &block->header, sizeof header_);
  writes_ = block->groupWriteCount;
  state_ = BufferStateOf(*block);
  BufferUndo &undo = block->bufferUndo;
  undo.armed = true;
  undo.kept = false;
  undo.lost = false;
  undo.writes = writes_;
  block_ = block;
}

bool ChangeGuard::Undo() {
  IndexState *block = block_;
  // Every group and first-key record write is counted, and the header and
  // table are written only together with one; so an unchanged count means
  // the files are as the change found them.
  bool undo = block != nullptr && block->groupWriteCount == writes_ && !block->bufferUndo.lost &&
              !block->groupBuffer.empty() && !block->groupTable.empty() &&
              block->header.groupSize == header_.groupSize;
  if (undo) {
    // Before its first write a change can have changed the table only by
    // a split's growth of it, which keeps every entry in front: the header
    // put back names those alone again. Written again all the same, to be
    // sure.
#ifndef NDEBUG
    assert(table_.empty() || std::memcmp(block->groupTable.get(), table_.get(), TableBytes(header_)) == 0);
#endif
    block->tableDirty = 1;
    // Bytes not kept were never touched.
    if (block->bufferUndo.kept) {
      std::memcpy(block->groupBuffer.get(), block->bufferUndo.bytes.get(), block->header.groupSize);
    }
    DropOffsets(block);
    std::memcpy(&block->header, &header_, sizeof block->header);
    RestoreBufferState(state_, *block);
    // The cache may have taken first keys of the undone state.
    CacheFree(block);
  }
  Release();
  return undo;
}

void ChangeGuard::Release() {
  if (block_ != nullptr) {
    block_->bufferUndo.armed = false;
    block_->bufferUndo.kept = false;
  }
#ifndef NDEBUG
  table_.Reset();
#endif
  block_ = nullptr;
}

Status FinishWrite(IndexState *block, bool locked, Status result) {
  // A change that failed after its first write is taken back whole rather
  // than written as far as it got.
  if (locked && Failed(result) && JournalActive(block)) {
    (void)UndoFailedChange(block);
    return result;
  }
  const Status written = WriteBack(block, locked ? WriteBackScope::kAll : WriteBackScope::kDue);
  return Ok(result) && locked ? written : result;
}

}  // namespace kor

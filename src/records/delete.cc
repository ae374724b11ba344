// Removing a record with its secondary entries.
#include "fields/key_definitions.h"
#include "index/remove.h"
#include "korbase.h"
#include "files/map_lock.h"
#include "records/record_io.h"
#include "records/records.h"
#include "index/sync.h"

namespace kor {
namespace {

// Removes the secondary entries first, so that no entry is ever left naming
// a record that is gone; then the record itself.
int16_t RemoveRecord(DatasetControlBlock *block, const uint8_t *record) {
  bool secondary = block->keyCount > 1;
  // A record of 0 bytes has no secondary values, and so no entries to take.
  if (secondary && record != nullptr) {
    int16_t code = ExtractSecondaryKeys(block->keyTable.get(), block->keyCount, record,
                                        block->definitionText, KeyValues::kOld);
    if (code != KOR_OK) return code;
  }
  MapHeader &header = block->header;
  ++header.changeCount;
  block->headerDirty = 1;
  if (secondary && Failed(UpdateSecondaryIndex(block, SecondaryChange::kRemoveOld))) return ERR_SECONDARY_REMOVE_FAILED;
  // A deletion that failed part-way through the record's pieces is taken
  // back rather than written (with secondary keys their entries are gone
  // already, which 347 tells).
  ChangeGuard guard;
  if (!secondary) guard.Take(block);
  int16_t code = Code(DeleteRecord(block, block->keyTable[0].newEntry));
  if (code != KOR_OK) return secondary ? static_cast<int16_t>(ERR_RECORD_DELETE_FAILED) : code;
  guard.Commit();
  // The count never wraps below zero, whatever a rebuild left in it.
  if (header.userRecordCount > 0) --header.userRecordCount;
  return KOR_OK;
}

int16_t DeleteByKey(DatasetControlBlock *block, const KorStr *keyArg) {
  if (ReadyKeyTable(block) == nullptr || block->keyCount < 1) return KOR_BAD_PARAMETER_VALUE;
  ClearKeyEntries(block->keyTable.get(), block->keyCount);
  int16_t code = Code(TakePrimaryKey(block, keyArg));
  if (code != KOR_OK) return code;
  OwnedBytes record;
  code = Code(FetchRecord(block, block->keyTable[0].newEntry, &record));
  if (code != KOR_OK) return code;
  code = RemoveRecord(block, record.get());
  // Readers find their places again by key.
  block->cursor.Pend();
  return code;
}

}  // namespace
}  // namespace kor

using namespace kor;

int16_t kor::RunDelete(DatasetControlBlock *block, KorStr *primaryKey) {
  if (block->longOperation != nullptr) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return KOR_BUSY;
  }
  if (!block->writable) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return KOR_ACCESS_DENIED;
  }
  return UnderMapLock(block, [&] { return DeleteByKey(block, primaryKey); });
}

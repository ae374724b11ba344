// Removing a record with its secondary entries.
#include "records/records.h"

#include "fields/key_definitions.h"
#include "files/map_lock.h"
#include "index/remove.h"
#include "index/sync.h"
#include "korbase.h"
#include "records/record_io.h"

namespace kor {
namespace {

// Removes the secondary entries first, so that no entry is ever left naming
// a record that is gone; then the record itself.
Status RemoveRecord(FieldsState *block, const uint8_t *record) {
  bool secondary = block->keyCount > 1;
  // A record of 0 bytes has no secondary values, and so no entries to take.
  if (secondary && record != nullptr) {
    const Status code = ExtractSecondaryKeys(block->keyTable.get(), block->keyCount, record,
                                             block->definitionText, KeyValues::kOld);
    if (Failed(code)) return code;
  }
  MapHeader &header = block->header;
  ++header.changeCount;
  block->headerDirty = 1;
  if (secondary && Failed(UpdateSecondaryIndex(block, SecondaryChange::kRemoveOld))) return Status::kSecondaryRemoveFailed;
  // A deletion that failed part-way through the record's pieces is taken
  // back rather than written (with secondary keys their entries are gone
  // already, which 347 tells).
  ChangeGuard guard;
  if (!secondary) guard.Take(block);
  Status code = DeleteRecord(block, block->keyTable[0].newEntry);
  if (Failed(code)) return secondary ? Status::kRecordDeleteFailed : code;
  guard.Commit();
  // The count never wraps below zero, whatever a rebuild left in it.
  if (header.userRecordCount > 0) --header.userRecordCount;
  return Status::kOk;
}

Status DeleteByKey(FieldsState *block, const KeyArgument &keyArg) {
  if (ReadyKeyTable(block) == nullptr || block->keyCount < 1) return Status::kBadParameterValue;
  ClearKeyEntries(block->keyTable.get(), block->keyCount);
  Status code = TakePrimaryKey(block, keyArg);
  if (Failed(code)) return code;
  OwnedBytes record;
  code = FetchRecord(block, block->keyTable[0].newEntry, &record);
  if (Failed(code)) return code;
  code = RemoveRecord(block, record.get());
  // Readers find their places again by key.
  block->cursor.Pend();
  return code;
}

}  // namespace
}  // namespace kor

using namespace kor;

Status kor::RunDelete(RecordsState *block, const KeyArgument &primaryKey) {
  if (block->longOperation != nullptr) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return Status::kBusy;
  }
  if (!block->writable) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return Status::kAccessDenied;
  }
  return UnderMapLock(block, [&] { return DeleteByKey(block, primaryKey); });
}

// Storing a record under its primary key and keeping its secondary
// entries in step.
#include "records/records.h"

#include <cstring>

#include "fields/key_definitions.h"
#include "files/map_lock.h"
#include "index/insert.h"
#include "index/sync.h"
#include "korbase.h"
#include "records/packing.h"
#include "records/record_io.h"

namespace kor {
namespace {

struct PutRecords {
  OwnedBytes oldRecord;
  OwnedBytes newRecord;
  bool oldExists = false;
};

// Reads the record being replaced, when the secondary keys or the mode need
// it, and takes its secondary values.
Status ReadOldRecord(FieldsState *block, StoreRule rule, PutRecords &records) {
  bool secondary = block->keyCount > 1;
  if (!secondary && rule == StoreRule::kAny) return Status::kOk;
  Status code = FetchRecord(block, block->keyTable[0].newEntry, &records.oldRecord);
  if (code == Status::kNotFound) return rule == StoreRule::kRefuseMissing ? Status::kUpdateViolation : Status::kOk;
  if (Failed(code)) return code;
  if (rule == StoreRule::kRefuseExisting) return Status::kUpdateViolation;
  records.oldExists = true;
  // A record of 0 bytes has no secondary values. A damaged one yields what
  // could be taken; keys left empty have no old entry to remove.
  if (secondary && !records.oldRecord.empty()) {
    (void)ExtractSecondaryKeys(block->keyTable.get(), block->keyCount, records.oldRecord.get(),
                               block->definitionText, KeyValues::kOld);
  }
  return Status::kOk;
}

// The new record as a length-prefixed PackedRecord.
Status BuildNewRecord(const KeyLayout *layout, const RecordArgument &record,
                      PutRecords &records) {
  if (!record.packed) return PackRecord(record.structure, layout->definitionText, &records.newRecord);
  uint32_t length = record.length;
  // Longer records could never be assembled again when read.
  if (length > MAX_PACKED_LENGTH) return Status::kBadParameterValue;
  if (!records.newRecord.Allocate(2u + length, Fill::kAsIs)) return Status::kOutOfMemory;
  Put16(records.newRecord.get(), static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(records.newRecord.get() + 2, record.bytes, length);
  return Status::kOk;
}

Status StoreNewRecord(FieldsState *block, StoreRule rule, PutRecords &records) {
  Status code = Status::kOk;
  if (block->keyCount > 1) {
    code = ExtractSecondaryKeys(block->keyTable.get(), block->keyCount, records.newRecord.get(),
                                block->definitionText, KeyValues::kNew);
    if (Failed(code)) return code;
  }
  // A replacement deletes the old record before it stores the new one; a
  // store that fails half-way is taken back (by the guard) rather than
  // written.
  ChangeGuard guard(block);
  MapHeader &header = block->header;
  ++header.changeCount;
  block->headerDirty = 1;
  uint32_t recordsBefore = header.recordCount;
  const uint8_t *data = records.newRecord.empty() ? nullptr : records.newRecord.get() + 2;
  uint16_t length = records.newRecord.empty() ? 0 : Get16(records.newRecord.get());
  code = StoreRecord(block, block->keyTable[0].newEntry, data, length, rule);
  // A store that failed after one of its writes reached the files is not
  // taken back (outside the shared modes nothing undoes it): when the
  // record went in, the count of records goes with it.
  if (Failed(code) && guard.Undo()) return code;
  guard.Commit();
  if (static_cast<int32_t>(header.recordCount - recordsBefore) > 0) ++header.userRecordCount;
  if (Failed(code)) return code;
  if (block->keyCount > 1 && Failed(UpdateSecondaryIndex(block, records.oldExists ? SecondaryChange::kReplace : SecondaryChange::kAddNew))) {
    return Status::kSecondaryUpdateFailed;
  }
  return Status::kOk;
}

Status PutRecord(FieldsState *block, const KeyArgument &keyArg,
                 const RecordArgument &record, StoreRule rule) {
  if (ReadyKeyTable(block) == nullptr || block->keyCount < 1) return Status::kBadParameterValue;
  ClearKeyEntries(block->keyTable.get(), block->keyCount);
  Status code = TakePrimaryKey(block, keyArg);
  if (Failed(code)) return code;
  PutRecords records;
  code = ReadOldRecord(block, rule, records);
  if (Ok(code)) code = BuildNewRecord(block, record, records);
  if (Ok(code)) code = StoreNewRecord(block, rule, records);
  return code;
}

}  // namespace

bool DecodeStoreRule(uint16_t bits, StoreRule *rule) {
  switch (bits) {
    case 0:
    case 4: *rule = StoreRule::kAny; return true;
    case 1: *rule = StoreRule::kRefuseExisting; return true;
    case 2: *rule = StoreRule::kRefuseMissing; return true;
    default: return false;
  }
}

}  // namespace kor

using namespace kor;

Status kor::RunPut(RecordsState *block, const KeyArgument &primaryKey,
                   const RecordArgument &record, StoreRule rule) {
  if (block->longOperation != nullptr) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return Status::kBusy;
  }
  if (!block->writable || !record.present) {
    (void)WriteBack(block, WriteBackScope::kDue);
    return block->writable ? Status::kBadParameterValue : Status::kAccessDenied;
  }
  return UnderMapLock(block, [&] { return PutRecord(block, primaryKey, record, rule); });
}

// The detailed statuses beside the named return codes of korbase.h, as the
// int16_t codes that the exports and their tests compare with. Some reach
// callers (KorReturnCode names them "KOR_OTHER_ERROR (n)"); the rest stay
// inside the engine. Their numbers and meanings are those of Status
// (format/status.h), from which they are taken.
#pragma once

#include <cstdint>

#include "format/status.h"

namespace kor {

enum : int16_t {
  ERR_NEXT_NO_POSITION = Code(Status::kNextNoPosition),
  ERR_PREV_NO_POSITION = Code(Status::kPrevNoPosition),
  ERR_CURRENT_NO_POSITION = Code(Status::kCurrentNoPosition),
  ERR_KEY_TOO_LONG_FOR_GROUP = Code(Status::kKeyTooLongForGroup),
  ERR_SPLIT_NO_CURSOR = Code(Status::kSplitNoCursor),
  ERR_NOT_LOCKED = Code(Status::kNotLocked),
  ERR_ENTRY_DOES_NOT_FIT = Code(Status::kEntryDoesNotFit),
  ERR_MIDDLE_SEGMENT = Code(Status::kMiddleSegment),
  ERR_NEW_RECORD_IN_CHAIN = Code(Status::kNewRecordInChain),
  ERR_SECONDARY_WITHOUT_RECORD = Code(Status::kSecondaryWithoutRecord),
  ERR_SECONDARY_REMOVE_FAILED = Code(Status::kSecondaryRemoveFailed),
  ERR_RECORD_DELETE_FAILED = Code(Status::kRecordDeleteFailed),
  ERR_SECONDARY_UPDATE_FAILED = Code(Status::kSecondaryUpdateFailed),
  ERR_NO_MEMORY_REGION = Code(Status::kNoMemoryRegion),
  ERR_RECORD_OVERRUN = Code(Status::kRecordOverrun),
  ERR_FIELD_TRUNCATED = Code(Status::kFieldTruncated),
  ERR_LENGTH_MISSING = Code(Status::kLengthMissing),
  ERR_STRING_OVERRUN = Code(Status::kStringOverrun),
  ERR_NO_RECORD = Code(Status::kNoRecord),
  ERR_RECORD_TOO_LONG = Code(Status::kRecordTooLong),
  ERR_EMPTY_PACKED_RECORD = Code(Status::kEmptyPackedRecord),
  ERR_NOT_READY = Code(Status::kNotReady),
  ERR_JOURNAL_READ_ONLY = Code(Status::kJournalReadOnly),
  ERR_JOURNAL_OVERTAKEN = Code(Status::kJournalOvertaken),
  ERR_FIRST_KEY_SEEK_DATA = Code(Status::kFirstKeySeekData),
  ERR_FIRST_KEY_READ_DATA = Code(Status::kFirstKeyReadData),
  ERR_FIRST_KEY_BAD_SLOT = Code(Status::kFirstKeyBadSlot),
  ERR_FIRST_KEY_SEEK = Code(Status::kFirstKeySeek),
  ERR_FIRST_KEY_READ = Code(Status::kFirstKeyRead),
  ERR_FIRST_KEY_SEGMENT = Code(Status::kFirstKeySegment),
  ERR_BAD_TABLE_ENTRY = Code(Status::kBadTableEntry),
  ERR_CHECK_BASE = Code(Status::kCheckBase),
  ERR_NO_SPARE_AFTER_GROW = Code(Status::kNoSpareAfterGrow),
  ERR_SPARE_SHRINK = Code(Status::kSpareShrink),
  ERR_SPARE_REMAKE = Code(Status::kSpareRemake),
};

}  // namespace kor

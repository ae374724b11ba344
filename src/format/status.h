// The engine's one status type: every engine function that can fail returns
// a Status, and only the exported functions turn it into the int16_t code a
// caller gets (Code). The numbers are those callers and stored reports have
// always seen: the named codes of korbase.h, and the detailed statuses that
// some operations pass through (KorReturnCode names those with
// "KOR_OTHER_ERROR (n)"). A value outside the list (a system error number
// passed through, or 2000 + the number of a failed group check) is carried
// as it is.
#pragma once

#include <cstdint>

#include "korbase.h"

namespace kor {

enum class [[nodiscard]] Status : int16_t {
  kOk = KOR_OK,
  kNotFound = KOR_NOT_FOUND,
  kUpdateViolation = KOR_UPDATE_VIOLATION,
  kAccessDenied = KOR_ACCESS_DENIED,
  kBadDatasetNumber = KOR_BAD_DATASET_NUMBER,
  kBadFormat = KOR_BAD_FORMAT,
  kInvalidKey = KOR_INVALID_KEY,
  kBadParameterValue = KOR_BAD_PARAMETER_VALUE,
  kBadFile = KOR_BAD_FILE,
  kAlreadyExists = KOR_ALREADY_EXISTS,
  kNoRoom = KOR_NO_ROOM,
  kDiskFull = KOR_DISK_FULL,
  kOutOfMemory = KOR_OUT_OF_MEMORY,
  kDosError = KOR_DOS_ERROR,
  kDiskError = KOR_DISK_ERROR,
  kDataValidityCheck = KOR_DATA_VALIDITY_CHECK,
  kInvalidSecondaryKey = KOR_INVALID_SECONDARY_KEY,
  kSequenceError = KOR_SEQUENCE_ERROR,
  kOutOfFileHandles = KOR_OUT_OF_FILE_HANDLES,
  kBusy = KOR_BUSY,
  kInterrupted = KOR_INTERUPTED,

  kNextNoPosition = 101,       // a step forward without a position
  kPrevNoPosition = 102,       // a step back without a position
  kCurrentNoPosition = 103,    // the current entry without a position
  kKeyTooLongForGroup = 105,
  kSplitNoCursor = 111,
  kNotLocked = 158,
  kEntryDoesNotFit = 222,
  kMiddleSegment = 321,
  kNewRecordInChain = 333,
  kSecondaryWithoutRecord = 345,
  kSecondaryRemoveFailed = 346,
  kRecordDeleteFailed = 347,
  kSecondaryUpdateFailed = 348,
  kNoMemoryRegion = 456,
  kRecordOverrun = 501,
  kFieldTruncated = 502,
  kLengthMissing = 503,
  kStringOverrun = 504,
  kNoRecord = 555,             // also: no further entry in a segment chain
  kRecordTooLong = 666,
  kEmptyPackedRecord = 765,
  kNotReady = 888,
  kJournalReadOnly = 901,      // a change cut short, and no write access to undo it
  kJournalOvertaken = 902,     // a change cut short, written over since: needs KorFix
  kFirstKeySeekData = 1001,
  kFirstKeyReadData = 1002,
  kFirstKeyBadSlot = 1003,
  kFirstKeySeek = 1004,
  kFirstKeyRead = 1005,
  kFirstKeySegment = 1006,
  kBadTableEntry = 1014,
  kCheckBase = 2000,           // 2001 to 2005: the first failed group check
  kNoSpareAfterGrow = 7001,
  kSpareShrink = 7002,
  kSpareRemake = 7003,
  // A reader without the map lock read a group while another process was
  // changing the dataset; its copy has been brought up to date under the
  // lock, and the caller must find its place again by key. Never leaves
  // the engine.
  kReadMoved = 7010,
};

constexpr bool Ok(Status s) { return s == Status::kOk; }
constexpr bool Failed(Status s) { return s != Status::kOk; }

// The code an export returns for a status: the same number.
constexpr int16_t Code(Status s) { return static_cast<int16_t>(s); }

// A code from a place that still speaks int16_t (or a number passed through
// from the system), taken as a status.
constexpr Status StatusOf(int16_t code) { return static_cast<Status>(code); }

// The status of the group check that failed with `check` (1 to 5).
constexpr Status GroupCheckStatus(int check) {
  return static_cast<Status>(static_cast<int16_t>(Status::kCheckBase) + check);
}

// The first failure of two steps that both run whatever the first gave.
constexpr Status FirstFailure(Status first, Status second) { return Failed(first) ? first : second; }

}  // namespace kor

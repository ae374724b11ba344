// The detailed statuses beside the named return codes of korbase.h. Some
// reach callers (KorReturnCode names them "KOR_OTHER_ERROR (n)"); the rest
// stay inside the engine.
#pragma once

#include <cstdint>

namespace kor {

// ---- Detailed statuses beside the named return codes ------------------------
enum : int16_t {
  ERR_NEXT_NO_POSITION = 101,    // NextEntry without a position
  ERR_PREV_NO_POSITION = 102,    // PrevEntry without a position
  ERR_CURRENT_NO_POSITION = 103, // CurrentEntry without a position
  ERR_KEY_TOO_LONG_FOR_GROUP = 105,
  ERR_SPLIT_NO_CURSOR = 111,
  ERR_NOT_LOCKED = 158,
  ERR_ENTRY_DOES_NOT_FIT = 222,
  ERR_MIDDLE_SEGMENT = 321,
  ERR_NEW_RECORD_IN_CHAIN = 333,
  ERR_SECONDARY_WITHOUT_RECORD = 345,
  ERR_SECONDARY_REMOVE_FAILED = 346,
  ERR_RECORD_DELETE_FAILED = 347,
  ERR_SECONDARY_UPDATE_FAILED = 348,
  ERR_NO_MEMORY_REGION = 456,
  ERR_RECORD_OVERRUN = 501,
  ERR_FIELD_TRUNCATED = 502,
  ERR_LENGTH_MISSING = 503,
  ERR_STRING_OVERRUN = 504,
  ERR_NO_RECORD = 555,           // also: no further entry in a segment chain
  ERR_RECORD_TOO_LONG = 666,
  ERR_EMPTY_PACKED_RECORD = 765,
  ERR_NOT_READY = 888,
  ERR_JOURNAL_READ_ONLY = 901,   // a change cut short, and no write access to undo it
  ERR_JOURNAL_OVERTAKEN = 902,   // a change cut short, written over since: needs KorFix
  ERR_FIRST_KEY_SEEK_DATA = 1001,
  ERR_FIRST_KEY_READ_DATA = 1002,
  ERR_FIRST_KEY_BAD_SLOT = 1003,
  ERR_FIRST_KEY_SEEK = 1004,
  ERR_FIRST_KEY_READ = 1005,
  ERR_FIRST_KEY_SEGMENT = 1006,
  ERR_BAD_TABLE_ENTRY = 1014,
  ERR_CHECK_BASE = 2000,         // 2001 to 2005: first failed CheckGroup
  ERR_NO_SPARE_AFTER_GROW = 7001,
  ERR_SPARE_SHRINK = 7002,
  ERR_SPARE_REMAKE = 7003,
};

}  // namespace kor

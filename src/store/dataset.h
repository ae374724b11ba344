// The map file header as stored, and the in-memory block of one open
// dataset. The header layout is a file format: every offset is fixed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korbase.h"
#include "platform/platform.h"

namespace kor {

static_assert(std::endian::native == std::endian::little,
              "the file formats are little-endian and are read in place");

using plat::FileHandle;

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

// ---- Limits and fixed values -------------------------------------------------
constexpr size_t MAP_HEADER_SIZE = 1068;
constexpr uint32_t GROUP_TABLE_OFFSET = 1068;
constexpr int16_t NOTES_CAPACITY = 1012;
constexpr size_t NAME_BUFFER = 256;   // 255 bytes of a dataset name and a zero byte
constexpr size_t PATH_BUFFER = 255;   // 254 characters and a zero byte
constexpr int OPEN_DATASET_CAPACITY = 6000;
constexpr int HELD_KEY_SLOTS = 32;
constexpr uint32_t MIN_KEY_LOCK_OFFSET = 1000;
constexpr int FILE_RETRIES = 4;
constexpr uint16_t OPEN_REQUEST = 0x4000;
constexpr uint16_t MIN_GROUP_SIZE = 1024;   // the group sizes a dataset may have
constexpr uint16_t MAX_GROUP_SIZE = 32768;
constexpr uint16_t EMPTY_GROUP_USED = 10;
constexpr uint16_t GROUP_HEADER = 4;       // reserved word and usedBytes
constexpr uint16_t TERMINATOR_SIZE = 6;
constexpr uint16_t PARTIAL_READ = 512;     // enough for any first key
constexpr uint16_t MAX_GROUPS = 16380;     // groupCount + 1 must stay below it
constexpr uint16_t MAX_PACKED_LENGTH = 65500;
constexpr uint16_t ASSEMBLY_LIMIT = 65500;
constexpr uint16_t MAX_DEFINITION_LENGTH = 250;
constexpr uint16_t MAX_FIELDS = 16384;
constexpr uint16_t MAX_SECONDARY_KEYS = 80;
constexpr uint16_t MAX_KEYED_FIELD = 157;
constexpr uint16_t MAX_FIRST_KEY_RECORD = 258;
constexpr uint16_t SEGMENT_WHOLE = 0xFFFF;

constexpr uint8_t PRIMARY_KEY_PREFIX = 0xFE;
constexpr uint8_t DICTIONARY_PREFIX = 0xFD;
constexpr uint8_t KEY_PREFIX_BASE = 0x60;
constexpr uint8_t KEY_VALUE_SEPARATOR = 0x01;
constexpr uint8_t KEY_DEFINITION_NOTE[4] = {0x04, 0x0F, 0x0E, 0x17};

// Open flags (the openFlags word).
constexpr uint16_t FILE_ACCESS_READ = 0x00;
constexpr uint16_t FILE_ACCESS_WRITE = 0x01;
constexpr uint16_t FILE_ACCESS_READWRITE = 0x02;
constexpr uint16_t FILE_SHARE_EXCLUSIVE = 0x10;
constexpr uint16_t FILE_SHARE_DENY_WRITE = 0x20;
constexpr uint16_t FILE_SHARE_DENY_READ = 0x30;
constexpr uint16_t FILE_SHARE_DENY_NONE = 0x40;

// Long-operation word values.
constexpr int32_t LONG_OP_RUNNING = 1;
constexpr int32_t LONG_OP_CANCEL = 2;
constexpr int32_t LONG_OP_CLOSE = 3;

// ---- Little-endian access to file bytes --------------------------------------
inline uint16_t Get16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t Get32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void Put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// ---- MapHeader: byte 0 of the map file ---------------------------------------
#pragma pack(push, 1)
struct MapHeader {
  char signature[8];            // "KORBS20" and a zero byte
  uint32_t reorgCount;          // splits and removals
  uint16_t groupSize;
  uint16_t groupCount;          // live groups
  uint16_t tableReserve;        // 80-byte units after the table (0 here)
  uint16_t unused18;
  uint32_t groupTableOffset;    // always 1068
  uint32_t unused24;
  uint16_t firstKeyRecordSize;
  uint16_t initialGroups;
  uint16_t createOptions;       // bit 0: no first-key file
  uint16_t spareGroups;
  uint32_t recordCount;         // index entries' records (all prefixes)
  int16_t notesUsed;
  int16_t notesCapacity;
  uint8_t notes[1012];
  uint32_t changeCount;
  uint32_t structureCount;
  uint32_t userRecordCount;
};
#pragma pack(pop)
static_assert(sizeof(MapHeader) == MAP_HEADER_SIZE);
static_assert(offsetof(MapHeader, reorgCount) == 8);
static_assert(offsetof(MapHeader, groupSize) == 12);
static_assert(offsetof(MapHeader, groupCount) == 14);
static_assert(offsetof(MapHeader, tableReserve) == 16);
static_assert(offsetof(MapHeader, groupTableOffset) == 20);
static_assert(offsetof(MapHeader, firstKeyRecordSize) == 28);
static_assert(offsetof(MapHeader, initialGroups) == 30);
static_assert(offsetof(MapHeader, createOptions) == 32);
static_assert(offsetof(MapHeader, spareGroups) == 34);
static_assert(offsetof(MapHeader, recordCount) == 36);
static_assert(offsetof(MapHeader, notesUsed) == 40);
static_assert(offsetof(MapHeader, notesCapacity) == 42);
static_assert(offsetof(MapHeader, notes) == 44);
static_assert(offsetof(MapHeader, changeCount) == 1056);
static_assert(offsetof(MapHeader, structureCount) == 1060);
static_assert(offsetof(MapHeader, userRecordCount) == 1064);

// ---- KeyDescriptor: one per key, descriptor 0 the primary key -----------------
struct KeyDescriptor {
  uint16_t fieldNumber;    // key number: 0 primary, else the keyed field
  uint16_t maxKeyLength;   // longest value accepted
  uint8_t keyKind;         // ' ' primary and $ keys, '*' fixed-length keys
  uint8_t position[264];   // prefix, then the key text of the key's place
  uint8_t oldEntry[256];   // prefix, then the value in the stored record
  uint8_t newEntry[256];   // prefix, then the value in the record written
};

struct HeldKey {
  uint32_t hash;  // 0 = free slot
  char *key;      // heap copy of the normalised, upper-cased key
};

// ---- DatasetControlBlock: one per open dataset ------------------------------
// Its address is the dataset handle. Allocated zero-filled.
struct DatasetControlBlock {
  DatasetControlBlock *self;
  int16_t openFlags;
  uint16_t sharedMode;
  int16_t lockSupport;
  char dataPath[PATH_BUFFER];
  FileHandle dataFile;
  char firstKeyPath[PATH_BUFFER];
  FileHandle firstKeyFile;
  char mapPath[PATH_BUFFER];
  FileHandle mapFile;
  FileHandle lockFile;
  uint16_t firstKeyChanged;
  uint8_t *groupBufferOwner;
  uint8_t *groupBuffer;
  uint16_t cursorOffset;
  uint16_t currentGroup;
  uint32_t currentGroupEntry;
  uint16_t groupDirty;
  uint16_t headerDirty;
  MapHeader header;
  int16_t lastStatus;
  uint32_t *groupTableOwner;
  uint32_t *groupTable;
  uint16_t cacheKilobytes;
  uint16_t cacheCapacity;
  uint16_t cacheCount;
  uint8_t *cacheArray;
  uint16_t cacheElementSize;
  uint32_t groupWriteCount;
  uint32_t groupReadCount;
  uint16_t positionPending;
  uint16_t writable;
  uint16_t recordSplit;
  uint16_t fieldCount;
  int16_t keyCount;
  KeyDescriptor *keyTableOwner;
  KeyDescriptor *keyTable;
  uint16_t definitionLength;
  char definitionText[256];
  uint16_t layoutSignature;
  uint16_t blankRecordSize;
  uint16_t structureSize;
  int8_t keyMap[256];
  uint16_t heldKeyCount;
  HeldKey heldKeys[HELD_KEY_SLOTS];
  uint16_t hasVariableStrings;
  uint16_t shortLockOffsets;
  volatile int32_t *longOperation;
  uint16_t lockOnRefresh;
  // changeCount as this process last read it from, or wrote it to, the map
  // file: a writer in a shared mode publishes its raised count before its
  // first write of a group when the two differ.
  uint32_t publishedChangeCount;
  // The group table in memory changed since it was last written or read
  // (tableDirty), and how many entries the map file holds as this block
  // last wrote or read them (0: not known). A write-back whose table is
  // neither writes the header alone.
  uint16_t tableDirty;
  uint32_t tableEntriesOnDisk;
  // The first-key file's bytes as read from firstKeyImageFile (nullptr: not
  // loaded); in the shared modes checked against the file after the
  // counters moved, and dropped when the structure counter moved.
  uint8_t *firstKeyImage;
  uint32_t firstKeyImageSize;
  FileHandle firstKeyImageFile;
  // structureCount when the copy was read, and whether the counters moved
  // since (index/first_keys.h).
  uint32_t firstKeyImageStructure;
  uint16_t firstKeyImageStale;
  // Refreshes in a row that found the map file's counters where this block
  // left them (shared modes): a copy of the first-key file is worth loading
  // only where other processes change the dataset seldom.
  uint32_t quietRefreshes;
  // Copies of whole groups in modes 0 and 1 (index/group_cache.h): the
  // budget this open took, and the table of copies once made.
  uint32_t groupCacheKilobytes;
  void *groupCopies;
  uint32_t groupCopyCount;
  uint16_t groupCopySize;
  // The first-key file disagreed with the groups or could not be read: the
  // searches of this open bisect over the groups themselves. Writers still
  // keep its records.
  uint16_t firstKeysDistrusted;
  // The order of the groups' first keys was checked for this value of
  // structureCount (orderChecked set), with orderCheckResult as the verdict.
  uint16_t orderChecked;
  int16_t orderCheckResult;
  uint32_t orderCheckedStructure;
  // The undo journal's state (store/journal.h), made at first use.
  void *journal;
  // A read-only view of the map file's header on a local volume, through
  // which the change counters are read (store/counters.h); made at the
  // first counter read (counterViewTried), nullptr where there is none.
  const uint8_t *counterView;
  uint16_t counterViewTried;
};

inline DatasetControlBlock *BlockOf(KorHandle handle) {
  return reinterpret_cast<DatasetControlBlock *>(handle);
}
inline KorHandle HandleOf(DatasetControlBlock *block) {
  return reinterpret_cast<KorHandle>(block);
}

}  // namespace kor

// The map file header as stored, the fixed limits and values of the file
// formats, and little-endian access to file bytes. The header layout is a
// file format: every offset is fixed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kor {

static_assert(std::endian::native == std::endian::little,
              "the file formats are little-endian and are read in place");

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

}  // namespace kor

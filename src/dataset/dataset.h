// The in-memory block of one open dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/codes.h"
#include "files/file_set.h"
#include "format/layout.h"
#include "index/cursor.h"
#include "korbase.h"
#include "format/status.h"
#include "platform/platform.h"

namespace kor {

using plat::FileHandle;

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
//
// The block is composed of parts, each a struct of the layer that owns it:
// the file set (files/file_set.h). Each part is a base, so that its fields
// read as the block's own and a function of that layer can take the part
// alone. The fields below are the dataset's open mode and those not yet
// given to a part: the cursor (cursorOffset, currentGroup,
// currentGroupEntry, positionPending), which becomes a type of its own, and
// the buffers and tables with their owner pointers, whose ownership is being
// reworked.
struct DatasetControlBlock : FileSet {
  DatasetControlBlock *self;
  int16_t openFlags;
  uint16_t sharedMode;
  int16_t lockSupport;
  uint16_t firstKeyChanged;
  uint8_t *groupBufferOwner;
  uint8_t *groupBuffer;
  // The buffered group and the place in it (index/cursor.h).
  Cursor cursor;
  uint16_t groupDirty;
  uint16_t headerDirty;
  MapHeader header;
  uint32_t *groupTableOwner;
  uint32_t *groupTable;
  uint16_t cacheKilobytes;
  uint16_t cacheCapacity;
  uint16_t cacheCount;
  uint8_t *cacheArray;
  uint16_t cacheElementSize;
  uint32_t groupWriteCount;
  uint32_t groupReadCount;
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
  // loaded); in the shared modes checked against the file once the
  // counters moved (index/first_keys.h).
  uint8_t *firstKeyImage;
  uint32_t firstKeyImageSize;
  FileHandle firstKeyImageFile;
  // Whether the counters moved since the copy was read.
  uint16_t firstKeyImageStale;
  // Copies of whole groups (files/group_cache.h): the budget this open
  // took, the table of copies once made, and the generation of copies that
  // still hold (raised to drop them all at once).
  uint32_t groupCacheKilobytes;
  void *groupCopies;
  uint32_t groupCopyCount;
  uint16_t groupCopySize;
  uint32_t groupCopyGeneration;
  // The first-key file disagreed with the groups or could not be read: the
  // searches of this open bisect over the groups themselves. Writers still
  // keep its records.
  uint16_t firstKeysDistrusted;
  // The order of the groups' first keys was checked for this value of
  // structureCount (orderChecked set), with orderCheckResult as the verdict.
  uint16_t orderChecked;
  int16_t orderCheckResult;
  uint32_t orderCheckedStructure;
};

inline DatasetControlBlock *BlockOf(KorHandle handle) {
  return reinterpret_cast<DatasetControlBlock *>(handle);
}
inline KorHandle HandleOf(DatasetControlBlock *block) {
  return reinterpret_cast<KorHandle>(block);
}

}  // namespace kor

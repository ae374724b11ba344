// The in-memory block of one open dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/codes.h"
#include "fields/key_layout.h"
#include "files/file_set.h"
#include "format/layout.h"
#include "format/owned.h"
#include "index/cursor.h"
#include "index/map_copy.h"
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
  uint32_t hash = 0;       // 0 = free slot
  OwnedArray<char> key;    // the normalised, upper-cased key, zero-ended
};

// A copy of one group kept in memory (index/group_cache.h).
struct GroupCopy {
  uint32_t slot = 0;        // 0: the place holds no copy
  uint32_t generation = 0;  // the block's groupCopyGeneration when taken
  bool checked = false;     // the bytes passed CheckGroup
  OwnedBytes bytes;
};

// ---- DatasetControlBlock: one per open dataset ------------------------------
// Its address is the dataset handle. Made by NewDatasetBlock (every plain
// member zero) and ended by FreeDatasetBlock, which gives back the buffers
// and tables it still owns.
//
// The block is composed of parts, each a struct of the layer that owns it:
// the file set (files/file_set.h), the map copy and the buffered group
// (index/map_copy.h), the key layout (fields/key_layout.h). Each part is a
// base, so that its fields read as the block's own and a function of that
// layer can take the part alone. The fields below are the dataset's open
// mode, the cursor (index/cursor.h), and the buffers and tables that the
// block owns.
struct DatasetControlBlock : FileSet, MapCopy, BufferedGroup, KeyLayout {
  DatasetControlBlock *self;
  int16_t openFlags;
  uint16_t sharedMode;
  int16_t lockSupport;
  // The buffered group (at least PARTIAL_READ bytes); empty while the
  // dataset's files and buffers are not ready (EnsureDatasetReady).
  OwnedBytes groupBuffer;
  // The place in the buffered group (index/cursor.h).
  Cursor cursor;
  // groupCount + spareGroups entries (at least one allocated), as this
  // process holds them; empty while the dataset is not ready.
  OwnedArray<uint32_t> groupTable;
  uint16_t cacheKilobytes;
  uint16_t cacheCapacity;
  uint16_t cacheCount;
  OwnedBytes cacheArray;
  uint16_t cacheElementSize;
  uint16_t writable;
  // keyCount descriptors; kept while the dataset is not ready, but not
  // used then (ReadyKeyTable).
  OwnedArray<KeyDescriptor> keyTable;
  uint16_t heldKeyCount;
  HeldKey heldKeys[HELD_KEY_SLOTS];
  uint16_t shortLockOffsets;
  volatile int32_t *longOperation;
  uint16_t lockOnRefresh;
  // The first-key file's bytes as read from firstKeyImageFile (nullptr: not
  // loaded); in the shared modes checked against the file once the
  // counters moved (index/first_keys.h).
  OwnedBytes firstKeyImage;
  uint32_t firstKeyImageSize;
  FileHandle firstKeyImageFile;
  // Whether the counters moved since the copy was read.
  uint16_t firstKeyImageStale;
  // Copies of whole groups (files/group_cache.h): the budget this open
  // took, the table of copies once made, and the generation of copies that
  // still hold (raised to drop them all at once).
  uint32_t groupCacheKilobytes;
  OwnedArray<GroupCopy> groupCopies;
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

// A new block, every plain member zero; nullptr without the memory.
inline DatasetControlBlock *NewDatasetBlock() { return Owned<DatasetControlBlock>::Make().release(); }
// Gives back the block and what it still owns (its files are the caller's).
inline void FreeDatasetBlock(DatasetControlBlock *block) { Owned<DatasetControlBlock>::Destroy(block); }

// The key table while the block is ready for use. A block whose files or
// buffers could not be made ready has no group buffer; it keeps its key
// table for when they are again, but no key is looked up through it
// meanwhile.
inline KeyDescriptor *ReadyKeyTable(const DatasetControlBlock *block) {
  return block->groupBuffer.empty() ? nullptr : block->keyTable.get();
}

inline DatasetControlBlock *BlockOf(KorHandle handle) {
  return reinterpret_cast<DatasetControlBlock *>(handle);
}
inline KorHandle HandleOf(DatasetControlBlock *block) {
  return reinterpret_cast<KorHandle>(block);
}

}  // namespace kor

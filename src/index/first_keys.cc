#include "index/first_keys.h"

#include <cstring>

#include "files/group_cache.h"
#include "platform/platform.h"
#include "files/files.h"

namespace kor {
namespace {

// Far above the longest legal file (every table entry with the largest
// record): a longer file is not held in memory.
constexpr int64_t MAX_IMAGE = 16 * 1024 * 1024;

bool LoadImage(DatasetControlBlock *block) {
  if (block->firstKeyImage != nullptr) {
    // A handle that changed is another opening of the file. A stale copy
    // is kept: the searches check it where they rely on it, and bring the
    // records they read from the file into it.
    if (block->firstKeyImageFile == block->firstKeyFile) return true;
    DropFirstKeyImage(block);
  }
  const int64_t length = SeekData(block->firstKeyFile, 0, 2);
  if (length <= 0 || length > MAX_IMAGE) return false;
  const uint32_t size = static_cast<uint32_t>(length);
  uint8_t *image = static_cast<uint8_t *>(plat::MemAlloc(size, false));
  // Without memory the records are read from the file.
  if (image == nullptr) return false;
  if (!ReadAt(block->firstKeyFile, 0, image, size)) {
    plat::MemFree(image);
    return false;
  }
  block->firstKeyImage = image;
  block->firstKeyImageSize = size;
  block->firstKeyImageFile = block->firstKeyFile;
  block->firstKeyImageStale = 0;
  return true;
}

// Lengthens the copy to size bytes, the new ones zero as the file's bytes
// past its old end read; false (the copy dropped) without memory.
bool GrowImage(DatasetControlBlock *block, uint32_t size) {
  uint8_t *grown = static_cast<uint8_t *>(plat::MemAlloc(size, true));
  if (grown == nullptr) {
    DropFirstKeyImage(block);
    return false;
  }
  std::memcpy(grown, block->firstKeyImage, block->firstKeyImageSize);
  plat::MemFree(block->firstKeyImage);
  block->firstKeyImage = grown;
  block->firstKeyImageSize = size;
  return true;
}

bool Covers(const DatasetControlBlock *block, uint32_t offset, uint32_t size) {
  return offset <= block->firstKeyImageSize && size <= block->firstKeyImageSize - offset;
}

}  // namespace

bool ReadFirstKeyRecord(DatasetControlBlock *block, uint32_t offset, uint8_t *record, uint32_t size) {
  if (LoadImage(block) && Covers(block, offset, size)) {
    std::memcpy(record, block->firstKeyImage + offset, size);
    return true;
  }
  // Beyond the copy the file decides (a short read there is a failure).
  return ReadAt(block->firstKeyFile, offset, record, size);
}

bool ReadFirstKeyFromFile(DatasetControlBlock *block, uint32_t offset, uint8_t *record, uint32_t size) {
  if (!ReadAt(block->firstKeyFile, offset, record, size)) return false;
  if (block->firstKeyImage != nullptr && block->firstKeyImageFile == block->firstKeyFile &&
      Covers(block, offset, size)) {
    std::memcpy(block->firstKeyImage + offset, record, size);
  }
  return true;
}

bool FirstKeyImageStale(const DatasetControlBlock *block) {
  return block->firstKeyImage != nullptr && block->firstKeyImageStale != 0;
}

void NoteFirstKeyWrite(DatasetControlBlock *block, uint32_t offset, const uint8_t *record,
                       uint32_t size, bool written) {
  if (block->firstKeyImage == nullptr) return;
  const uint64_t end = static_cast<uint64_t>(offset) + size;
  if (!written || block->firstKeyImageFile != block->firstKeyFile || end > MAX_IMAGE) {
    DropFirstKeyImage(block);
    return;
  }
  // A write past the end grew the file; the bytes between read as zero.
  if (end > block->firstKeyImageSize && !GrowImage(block, static_cast<uint32_t>(end))) return;
  std::memcpy(block->firstKeyImage + offset, record, size);
}

void NoteFirstKeyReopened(DatasetControlBlock *block) {
  if (block->firstKeyImage != nullptr) block->firstKeyImageFile = block->firstKeyFile;
}

void NoteFirstKeyLength(DatasetControlBlock *block, uint32_t length) {
  if (block->firstKeyImage == nullptr) return;
  if (block->firstKeyImageFile != block->firstKeyFile || length > MAX_IMAGE) {
    DropFirstKeyImage(block);
  } else if (length > block->firstKeyImageSize) {
    // Set under the map lock (or where nobody else writes).
    GrowImage(block, length);
  } else {
    block->firstKeyImageSize = length;
  }
}

void NoteCountersMoved(DatasetControlBlock *block) {
  block->firstKeyImageStale = 1;
  GroupCacheDropAll(block);
}

void DropFirstKeyImage(DatasetControlBlock *block) {
  plat::MemFree(block->firstKeyImage);
  block->firstKeyImage = nullptr;
  block->firstKeyImageSize = 0;
  block->firstKeyImageFile = 0;
  block->firstKeyImageStale = 0;
}

}  // namespace kor

#include "files/counters.h"

#include "platform/platform.h"
#include "files/files.h"

namespace kor {
namespace {

bool LocalVolume(const char *path) {
  switch (plat::DriveType(path)) {
    case plat::kDriveFixed:
    case plat::kDriveRemovable:
    case plat::kDriveRamdisk: return true;
    default: return false;
  }
}

}  // namespace

bool OnLocalVolume(DatasetControlBlock *block) {
  if (block->localVolume == 0) block->localVolume = LocalVolume(block->mapPath) ? 1 : 2;
  return block->localVolume == 1;
}

bool ReadCounters(DatasetControlBlock *block, uint8_t out[COUNTERS_SIZE]) {
  // Only while the map file is open, so that a closed file fails as a read
  // of it would.
  if (block->mapFile <= 0) return ReadAt(block->mapFile, COUNTERS_OFFSET, out, COUNTERS_SIZE);
  if (block->counterView == nullptr && block->counterViewTried == 0) {
    block->counterViewTried = 1;
    if (OnLocalVolume(block)) {
      block->counterView = plat::MapFileView(block->mapFile, MAP_HEADER_SIZE);
    }
  }
  if (block->counterView != nullptr) {
    return plat::ReadFileView(block->counterView, COUNTERS_OFFSET, out, COUNTERS_SIZE);
  }
  return ReadAt(block->mapFile, COUNTERS_OFFSET, out, COUNTERS_SIZE);
}

void ReleaseCounterView(DatasetControlBlock *block) {
  plat::UnmapFileView(block->counterView, MAP_HEADER_SIZE);
  block->counterView = nullptr;
  block->counterViewTried = 0;
}

}  // namespace kor

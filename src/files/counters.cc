/*
 * The first read with the map file open settles whether counters come from a mapped view or from
 * file reads, and later reads keep to that until ReleaseCounterView.
 */
#include "files/counters.h"

#include "files/files.h"
#include "platform/platform.h"

namespace kor {
namespace {

bool LocalVolume(const char *path) {
  switch (plat::DriveType(path)) {
    case plat::kDriveFixed:
    case plat::kDriveRemovable:
    case plat::kDriveRamdisk: return true;
    // Any other drive type counts as not local, so its counters are read from the file.
    default: return false;
  }
}

}  // namespace

bool OnLocalVolume(FileSet *files) {
  if (files->localVolume == 0) files->localVolume = LocalVolume(files->mapPath) ? 1 : 2;
  return files->localVolume == 1;
}

bool ReadCounters(FileSet *files, uint8_t out[COUNTERS_SIZE]) {
  // Only while the map file is open, so that a closed file fails as a read
  // of it would.
  if (files->mapFile <= 0) return ReadAt(files->mapFile, COUNTERS_OFFSET, out, COUNTERS_SIZE);
  if (files->counterView == nullptr && files->counterViewTried == 0) {
    // Set before the attempt, so that a failed mapping is not tried again at every read.
    files->counterViewTried = 1;
    if (OnLocalVolume(files)) {
      files->counterView = plat::MapFileView(files->mapFile, MAP_HEADER_SIZE);
    }
  }
  if (files->counterView != nullptr) {
    return plat::ReadFileView(files->counterView, COUNTERS_OFFSET, out, COUNTERS_SIZE);
  }
  return ReadAt(files->mapFile, COUNTERS_OFFSET, out, COUNTERS_SIZE);
}

void ReleaseCounterView(FileSet *files) {
  plat::UnmapFileView(files->counterView, MAP_HEADER_SIZE);
  files->counterView = nullptr;
  // Without this reset, later reads would stay on the file and never map a view again.
  files->counterViewTried = 0;
}

}  // namespace kor

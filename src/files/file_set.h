// The files of one open dataset as this process holds them: the paths it
// opened them by, their handles, the undo journal's state, and the view of
// the map header through which the change counters are read. One part of
// the dataset's control block (dataset/dataset.h).
#pragma once

#include <cstdint>

#include "format/layout.h"
#include "platform/platform.h"

namespace kor {

using plat::FileHandle;

struct FileSet {
  char dataPath[PATH_BUFFER];
  FileHandle dataFile;
  char firstKeyPath[PATH_BUFFER];  // empty: the dataset has no first-key file
  FileHandle firstKeyFile;
  char mapPath[PATH_BUFFER];
  FileHandle mapFile;
  FileHandle lockFile;
  // The undo journal's state (files/journal.h), made at first use.
  void *journal;
  // A read-only view of the map file's header on a local volume, through
  // which the change counters are read (files/counters.h); made at the
  // first counter read (counterViewTried), nullptr where there is none.
  const uint8_t *counterView;
  uint16_t counterViewTried;
  // Whether the dataset's map file lies on a local volume (files/counters.h):
  // 0 not asked yet, 1 local, 2 elsewhere.
  uint16_t localVolume;
};

}  // namespace kor

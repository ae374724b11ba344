// The files of one open dataset as this process holds them: the paths it
// opened them by, their handles, the undo journal's state, and the view of
// the map header through which the change counters are read. One part of
// the dataset's control block (dataset/dataset.h).
#pragma once

#include <cstdint>

#include "format/layout.h"
#include "format/owned.h"
#include "platform/platform.h"

namespace kor {

using plat::FileHandle;

// What an open knows of the undo journal (files/journal.h). Only the
// journal's own code sees inside it, and ends it (through the library's
// allocator, as Owned ends every object).
struct JournalState;
template <>
void Owned<JournalState>::Destroy(JournalState *object);

struct FileSet {
  char dataPath[PATH_BUFFER];
  FileHandle dataFile;
  char firstKeyPath[PATH_BUFFER];  // empty: the dataset has no first-key file
  FileHandle firstKeyFile;
  char mapPath[PATH_BUFFER];
  FileHandle mapFile;
  FileHandle lockFile;
  // The undo journal's state, made at first use; its handle is closed and
  // its memory given back when it goes.
  Owned<JournalState> journal;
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

// The map file's change counters (changeCount, structureCount and
// userRecordCount, 12 bytes at offset 1056); who raises and reads them when
// is told in dataset/sharing.h.
#pragma once

#include <cstdint>

#include "files/file_set.h"

namespace kor {

constexpr uint32_t COUNTERS_OFFSET = 1056;
constexpr uint32_t COUNTERS_SIZE = 12;
static_assert(size_t{COUNTERS_OFFSET} + COUNTERS_SIZE == MAP_HEADER_SIZE, "the counters end the header");

// Reads the counters from the map file. On a local volume they are read
// from a shared view of the file's first bytes, with no system call; a
// network volume's client may keep a view stale, so there (and wherever a
// view cannot be had) the file is read. False when the read failed.
bool ReadCounters(FileSet *files, uint8_t out[COUNTERS_SIZE]);
// Whether the map file lies on a local volume, where every process sees a
// file's length and bytes as soon as they are written (asked once per open).
bool OnLocalVolume(FileSet *files);
// Gives up the view, when the block is released.
void ReleaseCounterView(FileSet *files);

}  // namespace kor

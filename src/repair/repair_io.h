// The rebuild's file calls, all through the file layer (and so through the
// platform's, with its retry rule), and the group walk it makes without a
// control block.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"
#include "files/files.h"
#include "index/group.h"

namespace kor::repair {

inline bool FileThere(const char *path) { return FileIsAbsent(path) == 0; }

inline void RemoveIfThere(const char *path) {
  if (FileThere(path)) DeleteDataFile(path);
}

inline bool ReplaceWith(const char *from, const char *to) { return RenameDataFile(from, to) == 0; }

// Closes the file; false when the close failed (what the handle wrote may
// then not all be in the file).
inline bool CloseHandle(FileHandle *f) {
  bool closed = true;
  if (*f > 0) closed = CloseDataFile(*f) == 0;
  *f = plat::kNoFile;
  return closed;
}

inline bool ReadExactly(FileHandle f, uint64_t offset, void *buffer, uint32_t count) {
  return SeekData(f, static_cast<int64_t>(offset), 0) == static_cast<int64_t>(offset) &&
         ReadData(f, buffer, count) == static_cast<int32_t>(count);
}

inline bool WriteAll(FileHandle f, const void *buffer, uint32_t count) {
  return count == 0 || WriteData(f, buffer, count) == static_cast<int32_t>(count);
}

inline int64_t LengthOf(FileHandle f) { return SeekData(f, 0, 2); }

inline FileHandle CreateNew(const char *path) {
  FileHandle f = CreateDataFile(path, 0);
  return f == plat::kBadFile ? plat::kNoFile : f;
}

inline FileHandle OpenForReading(const char *path) {
  FileHandle f = OpenDataFile(path, FILE_ACCESS_READ | FILE_SHARE_DENY_WRITE);
  return f == plat::kBadFile ? plat::kNoFile : f;
}

inline bool IsEmptyGroup(const uint8_t *g) { return Get16(g + GROUP_HEADER) == 0; }

// The walk of the group check, without a control block: entries that fit
// and a terminator where usedBytes puts it.
inline bool GroupIsSound(const uint8_t *g, uint16_t groupSize) {
  uint32_t at = GROUP_HEADER;
  const uint32_t longest = MaxEntryLength(groupSize);
  while (at + 2 <= groupSize) {
    uint32_t length = Get16(g + at);
    if (length == 0) break;
    if (length < 6 || length > longest || g[at + 4] == 0 || g[at + 4] + 5u > length ||
        at + length + 2 > groupSize) {
      return false;
    }
    at += length;
  }
  return at + 2 <= groupSize && at + TERMINATOR_SIZE == Get16(g + 2);
}

constexpr uint32_t MAX_ENTRIES = MAX_GROUP_SIZE / 6 + 1;

// The offsets of a sound group's entries; returns their count.
inline uint32_t ListEntries(const uint8_t *g, uint16_t *offsets) {
  uint32_t n = 0;
  for (uint32_t at = GROUP_HEADER; Get16(g + at) != 0; at += Get16(g + at)) {
    offsets[n++] = static_cast<uint16_t>(at);
  }
  return n;
}

}  // namespace kor::repair

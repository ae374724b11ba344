// The repair's file calls, all through the file layer (and so through the
// platform's, with its retry rule), the group walk it makes without a
// control block, and the opens by which it reads a dataset as a user would.
#pragma once

#include <cstdint>

#include "dataset/dataset.h"
#include "dataset/lifecycle.h"
#include "fields/key_definitions.h"
#include "files/files.h"
#include "files/journal.h"
#include "index/group.h"
#include "notes/notes.h"

namespace kor::repair {

inline bool FileThere(const char *path) { return FileIsAbsent(path) == 0; }

inline void RemoveIfThere(const char *path) {
  if (FileThere(path)) DeleteDataFile(path);
}

inline bool ReplaceWith(const char *from, const char *to) { return RenameDataFile(from, to) == 0; }

// With SyncWrites=1 a new file reaches the disk before it is given its name,
// and the folder's names reach it after the renames: a loss of power then
// leaves the old set or the new one, never a name whose file is not whole.
// Without it both are true at once.
inline bool SyncedIfAsked(FileHandle f) { return !gJournalSettings.syncWrites || plat::FlushFile(f); }
inline bool NamesSyncedIfAsked(const char *path) {
  return !gJournalSettings.syncWrites || plat::FlushFolderOf(path);
}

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

// Reads the key definitions from the notes in block's header and parses
// them into its key table; false when there are none that can be read.
inline bool LoadKeyDefinitions(DatasetControlBlock *block) {
  uint8_t note[1024] = {};
  uint32_t length = 0;
  return Ok(ReadNoteEntry(block, KEY_DEFINITION_NOTE, sizeof KEY_DEFINITION_NOTE, note, &length)) &&
         Ok(ParseKeyDefinitions(block, reinterpret_cast<char *>(note)));
}

// A dataset opened on a block of its own, as KorOpen opens it, and closed
// when this goes.
class OpenedDataset {
 public:
  OpenedDataset() = default;
  ~OpenedDataset() {
    if (block_ != nullptr) (void)CloseDataset(block_);
  }
  OpenedDataset(const OpenedDataset &) = delete;
  OpenedDataset &operator=(const OpenedDataset &) = delete;

  [[nodiscard]] Status Open(const char *name, uint16_t mode) {
    return OpenDatasetFiles(name, mode, 0, &block_);
  }
  DatasetControlBlock *block() const { return block_; }

 private:
  DatasetControlBlock *block_ = nullptr;
};

}  // namespace kor::repair

// What one rebuild holds while it runs, shared by its steps: reading and
// mending the groups (rebuild.cc), the entries laid afresh in key order with
// the secondary entries made anew from the records kept (relay.cc), and the
// new file set written, checked and put in place (result.cc).
#pragma once

#include <cstdint>

#include "dataset/dataset.h"
#include "files/files.h"
#include "format/owned.h"
#include "format/status.h"

namespace kor::repair {

// What a rebuild gives when one of its steps fails, beside the engine's
// statuses: the numbers KorFix has always returned (the first four share
// theirs with named codes of the interface).
inline constexpr Status kFixSeek = StatusOf(1);             // positioning in the data file failed
inline constexpr Status kFixRead = StatusOf(2);             // a slot's first bytes could not be read
inline constexpr Status kFixFirstKeyWrite = StatusOf(3);
inline constexpr Status kFixGap = StatusOf(4);              // a used slot follows an empty one
inline constexpr Status kFixUnsoundResult = StatusOf(90);   // the rebuilt files fail their check; nothing was changed
inline constexpr Status kFixDataWrite = StatusOf(91);       // writing the new data file failed
inline constexpr Status kFixTableWrite = StatusOf(92);
inline constexpr Status kFixHeaderWrite = StatusOf(93);
inline constexpr Status kFixMapCreate = StatusOf(94);
inline constexpr Status kFixFirstKeyReopen = StatusOf(95);
inline constexpr Status kFixFirstKeyCreate = StatusOf(96);
inline constexpr Status kFixDataOpen = StatusOf(97);
inline constexpr Status kFixTableMemory = StatusOf(98);
inline constexpr Status kFixMapOpen = StatusOf(99);

constexpr uint32_t MAX_SLOTS = 2u * 65535u;  // groupCount and spareGroups are 16-bit

// What the walk learns about one slot from its first entry.
struct SlotInfo {
  uint16_t segment;
  uint8_t empty;
  uint8_t keyLength;
  uint8_t damaged;   // read in full and failed the group check
  uint8_t mended;    // entries were dropped from it
  uint8_t key[256];  // the whole first key, zero-ended
};

// The dataset's files, and the new set written beside them: the same names
// with "~fix" before the extension, so that the new set is a dataset of its
// own that the library can open and check before anything is renamed.
struct FixPaths {
  char map[PATH_BUFFER];
  char data[PATH_BUFFER];
  char firstKey[PATH_BUFFER];
  char newData[PATH_BUFFER];
  char newMap[PATH_BUFFER];
  char newFirstKey[PATH_BUFFER];
  char newLock[PATH_BUFFER];
  char newJournal[PATH_BUFFER];
  // The new map file once the new set passed its check: its presence says
  // that the new set is to replace the old one (with the first-key file,
  // or without one), so that a rebuild cut off while renaming is finished
  // by the next.
  char committedKeep[PATH_BUFFER];
  char committedDrop[PATH_BUFFER];
};

// Its files are closed when it goes, and the new set removed unless it
// passed its check and waits to be renamed.
struct Rebuild {
  ~Rebuild();
  FixPaths paths;
  MapHeader header;
  bool keepFirstKey;
  FileHandle data;
  FileHandle firstKey;
  FileHandle map;
  uint32_t total;  // slots in the data file, and entries of slots and table
  OwnedArray<SlotInfo> slots;
  OwnedArray<uint32_t> table;
  // The first groupCount entries of the old table, when the map file held
  // them (empty otherwise).
  OwnedArray<uint32_t> oldTable;
  // The candidate live groups in full, one groupSize run per candidate
  // slot (candidate i is slot i+1), mended in place; after the secondary
  // entries were made anew, the groups packed afresh instead.
  OwnedBytes groups;
  uint32_t candidates;
  // The candidates that survive the mending, in key order (0-based slots):
  // the first keptCount entries.
  OwnedArray<uint32_t> kept;
  uint32_t keptCount;
  bool opaque;         // a candidate fails the group check and is kept as it is
  bool rewriteData;    // the data file is written anew
  uint32_t chains;     // records counted in the kept groups
  uint32_t primaries;  // of which data records
};

inline uint8_t *GroupOf(Rebuild *r, uint32_t candidate) {
  return r->groups.get() + static_cast<size_t>(candidate) * r->header.groupSize;
}

// Lays the kept entries afresh when they are not in key order (the
// records of a key kept at their latest version), or when the secondary
// entries differ from those the kept records give (all of them are then
// made anew): the groups are packed again, every other entry as it was.
Status RelayEntries(Rebuild *r);

// Writes the new set beside the dataset, checks it as validation does and
// by a walk of every key, and renames it into place. Nothing of the
// dataset is changed unless the new set passed.
Status WriteCheckAndCommit(Rebuild *r);
// Finishes the renames of a rebuild that was cut off after its new set
// passed its check, and removes what one cut off before left.
Status FinishEarlierRebuild(const FixPaths &paths);
// Removes every file of the new set.
void RemoveNewSet(const FixPaths &paths);

}  // namespace kor::repair

// This open's copy of the map header, and what it knows of the map file:
// one part of the index layer's state (index/index_state.h). The copy is
// read and written back through index/sync.h; the sharing protocol that
// keeps it right is told in dataset/sharing.h.
#pragma once

#include <cstdint>

#include "files/group_copies.h"
#include "format/layout.h"
#include "format/owned.h"

namespace kor {

struct MapCopy {
  MapHeader header;
  // groupCount + spareGroups entries (at least one allocated), as this
  // process holds them; empty while the dataset is not ready.
  OwnedArray<uint32_t> groupTable;
  // The copy changed since it was last written or read.
  uint16_t headerDirty;
  // changeCount as this process last read it from, or wrote it to, the map
  // file: a writer in a shared mode publishes its raised count before its
  // first write of a group when the two differ.
  uint32_t publishedChangeCount;
  // The group table in memory changed since it was last written or read
  // (tableDirty), and how many entries the map file holds as this block
  // last wrote or read them (0: not known). A write-back whose table is
  // neither writes the header alone.
  uint16_t tableDirty;
  uint32_t tableEntriesOnDisk;
};

// What a change guard (records/record_io.h) keeps of the buffered group so
// that it can put the buffer back: the buffer's bytes as the guard found
// them, saved only at the first step that would change them or give them
// up for another group's, and only while nothing was written since the
// guard was taken (after a write the guard can undo nothing). A change that
// never touches the buffer before its first write, as most do, copies
// nothing.
struct BufferUndo {
  bool armed;     // a guard is taken
  bool kept;      // bytes holds the buffer as the guard found it
  bool lost;      // they could not be kept (no memory): the guard undoes nothing
  uint32_t writes;  // groupWriteCount when the guard was taken
  OwnedBytes bytes;
};

// The group held in the buffer, beyond what the cursor (index/cursor.h)
// says of it: one part of the index layer's state.
struct BufferedGroup {
  // At least PARTIAL_READ bytes; empty while the dataset's files and
  // buffers are not ready (EnsureDatasetReady).
  OwnedBytes groupBuffer;
  // The buffer differs from the group on disk.
  uint16_t groupDirty;
  // The buffered group's first key changed: its first-key record is written
  // with it.
  uint16_t firstKeyChanged;
  // A record was stored in pieces over several groups since the last
  // write-back, which then writes the buffer even when not forced.
  uint16_t recordSplit;
  // How much of the buffered group a write must carry. While changedSlot
  // names the buffered group's slot, the buffer's bytes from changedTo on
  // are that slot's bytes on disk, and a write carries the bytes before
  // changedTo alone (every change rewrites the group's header, so the
  // write starts at the group's start: one write costs less than two).
  // Any other changedSlot (0 among them) writes the whole group. Set by a
  // full read and a write (NoteGroupAsOnDisk), moved on by each change
  // (NoteGroupChange).
  uint32_t changedSlot;
  uint32_t changedTo;
  // Groups (and first-key records) written and groups read by this open.
  uint32_t groupWriteCount;
  uint32_t groupReadCount;
  // A reader's full read leaves the group's bytes, checked, with the buffer
  // alone (files/group_cache.h, GroupCacheLend): the slot they are, the copy
  // generation they belong to, and groupWriteCount when they were read. They
  // go back to the copies when the buffer moves on while it still holds them
  // unchanged (lentSlot 0: none).
  uint32_t lentSlot;
  uint32_t lentGeneration;
  uint32_t lentWrites;
  // The buffered group's entry offsets (index/group.h, HeldOffsets), and
  // what the buffer was when they were taken: they are its entries while it
  // holds the same group of the same slot, unchanged, with nothing read
  // into it (a read drops them) and no group written since. The room for
  // them is allocated at first use, for the most entries a group can hold.
  EntryOffsets offsets;
  uint16_t offsetsGroup;
  uint32_t offsetsTableEntry;
  uint32_t offsetsWrites;
  // Each slot's used bytes as this open last read or wrote its group (0:
  // not known): a read of the group from the data file reads that far
  // (index/group.cc). Allocated at first use, for every slot there can be.
  OwnedArray<uint16_t> usedSeen;
  BufferUndo bufferUndo;
};

}  // namespace kor

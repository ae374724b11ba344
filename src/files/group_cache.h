// Copies of whole groups kept in memory: a group that this process read or
// wrote is read again from memory. In modes 0 and 1 no other process can
// write the data file; in the shared modes the copies are kept only while
// the change counters show no change by others (dataset/sharing.h; a
// refresh that finds them moved drops them all, GroupCacheDropAll, at no
// cost beyond a counter raised). The copies are direct-mapped by slot
// number, allocated as groups are met, and take at most
// groupCacheKilobytes of memory per open dataset (0 turns them off). Every
// write of a slot and every new length of the data file goes through here,
// so that a copy is always the slot's bytes on disk. The group size is the
// map header's, which the index layer holds; the calls that may make or
// fill a copy are given it.
#pragma once

#include <cstdint>

#include "files/group_copies.h"
#include "platform/platform.h"

namespace kor {

// The per-dataset budget that opens take: GroupCacheKilobytes in section
// [Options] of korbase.ini, read when the library is attached.
extern plat::Setting<uint32_t> gGroupCacheKilobytes;
void LoadGroupCacheSetting();

// Every copy may keep the entry offsets (files/group_copies.h) that the
// check of its bytes took, so that a group read again from memory is
// neither checked nor walked again. The calls below that take offsets from
// the caller keep them with the copy (when given and held); those that fill
// the caller's offsets give the copy's, or mark them not held. The caller's
// room for them (EntryOffsets::at) is for the most entries a group holds.
//
// Copies length bytes of the slot into buffer when a copy is held; with
// checked, says whether the copy passed CheckGroup since it was taken; with
// offsets (a read of the whole group), gives the copy's offsets.
bool GroupCacheRead(GroupCopies *copies, uint16_t groupSize, uint32_t slot, uint8_t *buffer,
                    uint32_t length, bool *checked = nullptr, EntryOffsets *offsets = nullptr);
// The slot's copy passed CheckGroup, which took these offsets: later reads
// of it need no check.
void GroupCacheChecked(GroupCopies *copies, uint16_t groupSize, uint32_t slot,
                       const EntryOffsets *offsets = nullptr);
// The slot now holds these groupSize bytes on disk, read or written whole
// (a group read is stored once it passed CheckGroup).
// A group written takes its place from whatever held it (it is the likeliest
// to be read again soon, and the write itself costs more than the copy). A
// group read takes only a free place or its own: where the groups read far
// outnumber the places, copying each one in would cost more than the reads
// it saves.
enum class GroupSource { kRead, kWritten };
void GroupCacheStore(GroupCopies *copies, uint16_t groupSize, uint32_t slot, const uint8_t *bytes,
                     GroupSource source, const EntryOffsets *offsets = nullptr);
// A reader's buffer and the copies trade places instead of bytes: a slot's
// copy is handed to the buffer by exchanging the two allocations (the place
// keeps the buffer's old allocation and holds no copy meanwhile), and the
// bytes come back the same way once the buffer moves on to another group
// without having changed. Lend: false, nothing exchanged, when no copy of
// the slot is held or it is not of the buffer's size; *checked tells whether
// the copy passed CheckGroup, and *offsets gets the copy's offsets.
bool GroupCacheLend(GroupCopies *copies, uint16_t groupSize, uint32_t slot, OwnedBytes &buffer, bool *checked,
                    EntryOffsets *offsets);
// The buffer holds exactly the slot's bytes on disk, as of copy generation
// `generation`: they become the slot's copy (the buffer takes the place's
// allocation, or a new one), when the generation still holds and the place
// may take them as GroupCacheStore's source says: bytes read (which passed
// CheckGroup) only a free place, with the offsets given, bytes just written
// any. False, nothing exchanged, otherwise.
bool GroupCacheTakeBack(GroupCopies *copies, uint16_t groupSize, uint32_t slot, uint32_t generation,
                        OwnedBytes &buffer, GroupSource source = GroupSource::kRead,
                        const EntryOffsets *offsets = nullptr);
// The slot's bytes on disk are unknown (a write failed).
void GroupCacheForget(GroupCopies *copies, uint32_t slot);
// Another process may have changed any slot: every copy goes.
void GroupCacheDropAll(GroupCopies *copies);
// The data file was cut or extended to hold this many slots.
void GroupCacheCut(GroupCopies *copies, uint32_t slots);
void GroupCacheFree(GroupCopies *copies);

}  // namespace kor

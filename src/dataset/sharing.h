// How processes share one dataset in the shared modes (2: read, 3: read and
// write; modes 0 and 1 keep every other writer out at open, so nothing here
// applies to them but the journal). This is the one description of the
// protocol; the files named below hold the pieces and point here.
//
// What is shared
//   Every open keeps its own copy of the map header and group table
//   (index/sync.h) and its own buffered group. The other processes' work is
//   seen only through three counters at the end of the map header
//   (files/counters.h, 12 bytes at offset 1056, read with one read or from a
//   shared view):
//     changeCount      raised by every change: a record, note or dictionary
//                      entry stored or deleted;
//     structureCount   raised by a change that moves groups (a split, a
//                      removal) or rewrites the header's notes, and by a
//                      dictionary entry stored;
//     userRecordCount  the records of the primary key, for KorInfo.
//   The map lock (files/map_lock.h, a ladder of byte locks in the lock file)
//   orders the writers; readers take it only to read the header and table
//   again when they met a change.
//
// The states of one open, and what moves it between them
//
//   SETTLED      between exports. The copy is what the map file held when
//                it was last read or written; nothing is dirty; no journal
//                of this open is valid.
//   READING      a reader's step, without the map lock (KorGet, KorReadDict,
//                lockOnRefresh set). At the start the counters are read: if
//                they match the copy, the step reads groups straight away;
//                if they moved, the header (and, when structureCount moved,
//                the table) is read again under the map lock, so that no
//                writer is half way through it. After every group read the
//                counters are read again (VerifyUnchanged, index/group.h):
//                when they moved, the copy is refreshed under the lock and
//                the step answers Status::kReadMoved inside the engine; its
//                caller finds its place again by key text, and KorGet takes
//                the whole answer again from the key's place before the
//                call (records/get.cc). A record joined from several groups
//                is read again whole.
//   LOCKED       a writer (or KorInfo, KorReadNote, KorSetDictBof, a mode-3
//                KorMovePtr) holds the map lock (LockAndRefresh /
//                LockForChange, index/sync.h). First a valid journal left by
//                a writer that died is rolled back (RecoverJournal,
//                files/journal.h), which raises both counters; then the
//                header is read again if the counters moved, with the table
//                if structureCount moved. Now copy == map file, and
//                publishedChangeCount == header.changeCount.
//   CHANGING     the work of the change runs in memory: header.changeCount
//                (and structureCount with a new table) raised in the copy,
//                the buffered group changed. Nothing is on disk yet; a
//                failure here puts the block back from the change guard
//                (records/record_io.h) and nobody else ever sees it.
//   PUBLISHED    before the change's first write of a group or first-key
//                record, the raised changeCount alone is written to the map
//                file (PublishChange, index/group.h), in one journal write
//                with the before-image of that first group. From here on
//                every reader that reads the counters sees that a change is
//                under way and re-reads under the lock, where it waits for
//                the writer. Groups and first-key records follow; a split
//                writes the new group to its spare slot before the table
//                names it, and writes header and table in one write.
//   WRITTEN      the export's end (FinishWrite, records/record_io.h): the
//                forced write-back writes the buffered group, then the
//                header (and the table when it changed) in one write; then
//                the journal is marked spent (JournalCommit); then the map
//                lock is released, and the open is SETTLED again.
//   UNDONE       a change that failed after its first write: its writes are
//                taken back from the journal, the counters raised, and the
//                copy read again (UndoFailedChange, index/sync.h); then the
//                lock is released.
//
// Invariants
//   - The map file's table names only groups whose bytes are on disk: a
//     group is written before the header and table that name it.
//   - structureCount on disk moves only in a header write whose table is
//     already on disk or in the same write, so a reader that takes a header
//     with a new structureCount takes the table beside it.
//   - While the map file's changeCount differs from a reader's copy, the
//     reader trusts nothing it read since: it re-reads under the lock.
//   - A writer's raised changeCount reaches the map file before any group
//     or first-key byte of its change does, and its header after the last.
//   - A valid journal means a change under way by the lock's holder, or one
//     whose writer died: whoever takes the map lock next (or opens the
//     dataset) rolls it back before reading the header. No change begins
//     over a journal that could not be rolled back.
//   - After a successful forced write-back the open is SETTLED: no dirty
//     group or header and no journal under way (checked by an assert in
//     debug builds, index/sync.cc); after a refresh the copy's changeCount
//     is the published one.
//   - Outside the shared modes the counters are not read at all: no other
//     process can write the files while this open has them.
//
// Copies kept across steps follow the same counters: the cache of first keys
// goes with a table read again (index/cache.h); the copy of the first-key
// file is checked against the file once the counters moved, and a table
// read again brings in the records of slots taken or freed by others
// (index/first_keys.h); copies of whole groups are kept only while the
// counters show no change by others (files/group_cache.h).
#pragma once

// The undo journal: a sixth file of the set that holds, while a change is
// under way, what the change overwrote in the data, map and first-key files
// and how long they were. A process that dies in the middle of a change
// leaves the journal valid; the next process that takes the map lock (or
// opens the dataset) puts the files back as they were before the change.
//
// The journal's layout is this library's own (the other files keep theirs):
//
//   offset 0   JournalHead (64 bytes)
//   offset 64  records, one after the other: JournalRecordHead, the bytes,
//              then a CRC-32 of head and bytes. A record that does not check
//              (cut short by the kill, or left from an older change) ends
//              the list: its write to the file it names never happened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/files.h"
#include "files/files_state.h"
#include "format/layout.h"
#include "format/status.h"
#include "platform/platform.h"

namespace kor {

// The Journal and SyncWrites settings (Options section), read at attach;
// tests read them again after pointing the platform at another file.
// Process-wide, shared by every thread: written at attach (and by tests).
struct JournalSettings {
  plat::Setting<bool> enabled = true;      // Journal=0: changes are written without one
  plat::Setting<bool> syncWrites = false;  // SyncWrites=1: the journal and the data reach
                                           // the disk before the step that relies on them
};
extern JournalSettings gJournalSettings;
void LoadJournalSettings();

constexpr uint32_t JOURNAL_VALID = 0x444C4156;  // "VALD"
constexpr uint32_t JOURNAL_NO_FILE = 0xFFFFFFFFu;

#pragma pack(push, 1)
struct JournalHead {
  char magic[8];               // "KORJNL1" and a zero byte
  uint32_t state;              // JOURNAL_VALID while a change is under way
  uint32_t checksum;           // CRC-32 of bytes 16 to 63
  uint32_t generation;         // records of other generations are not ours
  uint32_t lengths[3];         // data, map, first-key file (JOURNAL_NO_FILE)
  uint32_t beforeChange;       // the map file's counters when the change began
  uint32_t beforeStructure;
  uint32_t publishedChange;    // the last counters the writer wrote to it
  uint32_t publishedStructure;
  uint32_t targetChange;       // set by a rollback: the counters it writes
  uint32_t targetStructure;
  uint32_t targetSet;
  uint32_t previousChange;     // the one published before publishedChange
};
struct JournalRecordHead {
  uint32_t generation;
  uint32_t kind;    // KIND_DATA, KIND_MAP or KIND_FIRST_KEY
  uint32_t offset;
  uint32_t length;  // bytes of the before-image that follow
};
#pragma pack(pop)
static_assert(sizeof(JournalHead) == 64);
static_assert(offsetof(JournalHead, state) == 8);
static_assert(offsetof(JournalHead, checksum) == 12);
static_assert(offsetof(JournalHead, generation) == 16);
static_assert(offsetof(JournalHead, lengths) == 20);
static_assert(offsetof(JournalHead, beforeChange) == 32);
static_assert(offsetof(JournalHead, targetSet) == 56);
static_assert(sizeof(JournalRecordHead) == 16);

uint32_t Crc32(const void *bytes, size_t count, uint32_t crc = 0);

// The writes of a change. Before the first byte of a dataset file is
// overwritten, its before-image is in the journal; a file cut shorter has
// the part cut off saved first. Without the journal setting they are plain
// writes. WriteAt's result; SetFileSize's (0 or the platform's error).
// next, when given, names the write that follows this one (a group after
// the published counter): when this write begins the change, the before-
// image for that one goes into the journal with the start, in one write.
// header is the map header as this open holds it: its group and first-key
// record sizes are the units in which the before-images are saved.
struct NextWrite {
  FileKind kind;
  uint32_t offset;
  uint32_t count;
};
// The map header as just read from the file (MAP_HEADER_SIZE bytes), with
// the map lock held: a change begun before the lock is let go saves it as
// the file's before-image without reading the file again. Any write of this
// open to the map file, and any rollback, forgets it.
void NoteMapHeaderRead(FilesState *files, const void *header);
bool JournaledWrite(FilesState *files, const MapHeader &header, FileKind kind, uint32_t offset,
                    const void *bytes, uint32_t count, const NextWrite *next = nullptr);
Status JournaledSetLength(FilesState *files, const MapHeader &header, FileKind kind, uint32_t length);

// Ends the change under way: with SyncWrites the files written reach the
// disk first; then one small write invalidates the journal. kOk when no
// change was under way.
Status JournalCommit(FilesState *files);
// Whether a change of this open is under way (its journal begun).
bool JournalActive(const FilesState *files);
// Whether a write at this offset of the file needs no before-image that
// is still to be taken: no journal is kept, or the change under way has
// saved that unit already (or the file was shorter when it began). Until
// then the copy of a group is what its before-image is taken from.
bool JournalHasImage(const FilesState *files, FileKind kind, uint32_t offset);
// Puts the files back as the change under way found them, through the
// open's own handles, and raises the counters. The journal stays valid
// when that fails, and no later change of this open begins until a
// rollback succeeds, so that nothing writes over its before-images.
Status JournalRollBackChange(FilesState *files);
// The open that creation makes to write the key definitions keeps no
// journal: a create cut short leaves files that KorKill removes, and the
// journal is made by the first change of the dataset.
Status JournalSwitchOff(FilesState *files);
// Releases the journal's handle and memory (at close).
void JournalRelease(FilesState *files);

// Under the map lock: when the journal holds a change that its writer did
// not finish, puts the files back as they were before it and raises the
// counters, so that every process re-reads. *rolledBack tells whether it
// did. ERR_JOURNAL_OVERTAKEN when the files moved on since (another
// process that keeps no journal wrote after the writer died): nothing is
// changed and the dataset needs KorFix. ERR_JOURNAL_READ_ONLY when the
// files cannot be opened for writing to roll back.
Status RecoverJournal(FilesState *files, bool *rolledBack);
// Whether a rollback of this open's own change failed and is still owed:
// the next refresh under the map lock tries it again.
bool JournalStale(const FilesState *files);
// The same at open, before the header is read: the open has its lock and
// map files open and its data path set, nothing else.
Status RecoverJournalAtOpen(FilesState *files, uint16_t mapFlags);
// The same for a dataset no process has open, by its data file's path (the
// repair's first step).
Status RecoverClosedDataset(const char *dataPath);

}  // namespace kor

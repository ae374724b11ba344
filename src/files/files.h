// The file set of a dataset and the file primitives every other part uses.
// Each primitive retries a failed call up to FILE_RETRIES more times when the
// platform's error is of the sharing class (32 and above).
#pragma once

#include <cstdint>

#include "files/file_set.h"
#include "format/status.h"

namespace kor {

// Called, when set, before each further attempt that the retry rule makes,
// with the number of that attempt (2 to 1 + FILE_RETRIES). Unset in normal
// use; tests set it to act between two attempts of a primitive.
extern void (*gRetryObserver)(int attempt);

// Kind letters of the files, in the order of the stored extensions. The
// journal (files/journal.h) is made only when a change first needs it.
enum FileKind {
  KIND_DATA = 0,
  KIND_MAP = 1,
  KIND_FIRST_KEY = 2,
  KIND_LOCK = 3,
  KIND_SPARE = 4,
  KIND_JOURNAL = 5
};

// The calling thread's stored extensions, each exactly four bytes (".krd" ...),
// as the last name it applied left them.
const char *StoredExtension(FileKind kind);

// Where the extension of a dataset name is looked for: in the last part of
// the path only (the rule for every set made now), or anywhere in the name
// (the older rule, under which a dot in a folder's name was taken for the
// extension, so that two names in that folder could name one set).
enum class NameRule { kLastPart, kWholeName };

// Updates the stored extensions from the name and returns the offset in the
// name at which the extension is written, or -1 to append at its end.
int ApplyExtensionRule(const char *name, NameRule rule = NameRule::kLastPart);

// Derives the data file's full path from a dataset name (at most 255 bytes,
// zero-ended) into out (PATH_BUFFER bytes). Returns false when the path
// cannot be formed.
bool DeriveDataPath(const char *name, char *out, NameRule rule = NameRule::kLastPart);
// The same for a set that is to be there (open, kill, repair): when the
// present rule names no data file but the older rule names one, that is the
// set, and the stored extensions are left as the older rule made them.
bool DeriveExistingDataPath(const char *name, char *out);
// The path of another file of the set: the data path with its last byte,
// the data file's kind letter, replaced by that file's (the three bytes
// before it are the set's prefix, the same for every file of the set).
void DeriveSiblingPath(const char *dataPath, FileKind kind, char *out);

bool FullPathName(char *out, const char *name, size_t capacity);
uint32_t FileIsAbsent(const char *path);
// Makes an empty lock file at path when there is none.
enum class LockFileMade { kExisted, kMade, kFailed };
LockFileMade MakeLockFileIfAbsent(const char *path);
uint16_t ProbeLockFile(const char *path);
uint32_t ClusterSize(const char *path);
uint32_t AvailableSpace(const char *path);

FileHandle OpenDataFile(const char *path, uint16_t openFlags);
int32_t CloseDataFile(FileHandle file);
FileHandle CreateDataFile(const char *path, uint32_t attributes);
int64_t SeekData(FileHandle file, int64_t offset, int origin);
// Bytes read or written; -1 on failure; 65535 when the current position
// cannot be obtained. WriteData with a count of 0 ends the file there.
int32_t ReadData(FileHandle file, void *buffer, uint32_t count);
int32_t WriteData(FileHandle file, const void *buffer, uint32_t count);
int32_t DeleteDataFile(const char *path);
// Renames from to to, replacing a file named to: 0, or -1.
int32_t RenameDataFile(const char *from, const char *to);

// Seeks and then reads or writes exactly count bytes; false on any failure.
bool ReadAt(FileHandle file, uint32_t offset, void *buffer, uint32_t count);
bool WriteAt(FileHandle file, uint32_t offset, const void *buffer, uint32_t count);

// The error mapping of the create, open and kill workers: a failure
// becomes kOutOfFileHandles when the platform's last error is 4.
Status MapFileHandleError(Status status);

}  // namespace kor

/*
 * KORBASE: an indexed-sequential record manager.
 *
 * One header, usable from C and C++. Every export takes all of its arguments
 * by reference (an Integer is an int16_t *, a Long an int32_t *, a String a
 * KorStr *, a dataset handle a KorHandle *) and returns a 16-bit return code,
 * except KorReturnCode (a new String) and KorHash (a Long).
 *
 * Strings are counted byte strings. On POSIX they are made and released only
 * through KorStrAlloc, KorStrLen and KorStrFree; on Windows they are BSTRs.
 * An output String argument is replaced: the library frees the string the
 * variable held and stores a new one, which the caller later frees.
 *
 * Threads. A dataset handle is used by one thread at a time, and may pass
 * from one thread to another between calls. Any number of threads may each
 * use their own handles at the same time, on different datasets or on the
 * same one in the modes that allow several opens: two handles of one
 * process exclude each other exactly as two processes do (the sharing of
 * the open modes, the map lock, the key locks), so each worker thread can
 * have its own KOR_MODE_SHARED_UPDATE handle. A call made with a handle
 * that a call of another thread is using at that moment is the caller's
 * error; it returns KOR_BUSY and does nothing (KorHash still hashes). The
 * functions that take no handle (KorCreate, KorKill, KorVal, KorFix,
 * KorReturnCode, KorHash, KorEncode, KorDecode, KorStoreField and
 * KorFetchField with handle 0, KorStrAlloc, KorStrLen, KorStrFree,
 * KorPostMessage, KorVersion) may be called from any thread at any time.
 *
 * Long operations (KorMovePtr, KorVal, KorFix) run on the calling thread
 * and, between their steps, dispatch that thread's own messages (window
 * messages on Windows, the callbacks posted with KorPostMessage on POSIX).
 * They are cancelled from there: KorCancel or KorClose on the handle that
 * is moving, KorVal or KorFix with -1 for the validation or rebuild running
 * on the same thread. A cancel made on another thread reaches only that
 * thread's own operation.
 */
#ifndef KORBASE_H
#define KORBASE_H

#include <stdint.h>

/* The version of this header. The library's own is KorVersion() (Linux);
 * a program can compare the two to tell that it runs with the library it
 * was built for. The build checks these against its project version. */
#define KORBASE_VERSION_MAJOR 1
#define KORBASE_VERSION_MINOR 0
#define KORBASE_VERSION_PATCH 0
#define KORBASE_VERSION_STRING "1.0.0"

#ifdef _WIN32
#define KOR_API __stdcall
typedef wchar_t *KorStr;   /* a BSTR used as a byte string */
typedef int32_t KorHandle; /* a Long */
#else
#define KOR_API
typedef char *KorStr;       /* points at the bytes of a counted byte string */
typedef intptr_t KorHandle; /* an address does not fit a Long on 64-bit */
#endif

#ifdef KORBASE_BUILDING
#ifdef _WIN32
#define KOR_EXPORT
#else
#define KOR_EXPORT __attribute__((visibility("default")))
#endif
#else
#define KOR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. Codes above 22 are detailed statuses that some operations
 * pass through; KorReturnCode names them "KOR_OTHER_ERROR (n)". */
enum KorReturnCodes {
  KOR_OK = 0,
  KOR_NOT_FOUND = 1,
  KOR_UPDATE_VIOLATION = 2,
  KOR_ACCESS_DENIED = 3,
  KOR_BAD_DATASET_NUMBER = 4,
  KOR_BAD_FORMAT = 5,
  KOR_INVALID_KEY = 6,
  KOR_BAD_PARAMETER_VALUE = 7,
  KOR_BAD_FILE = 8,
  KOR_ALREADY_EXISTS = 9,
  KOR_NO_ROOM = 10,
  KOR_DISK_FULL = 11,
  KOR_OUT_OF_MEMORY = 12,
  KOR_DOS_ERROR = 13,
  KOR_DISK_ERROR = 14,
  KOR_DATA_VALIDITY_CHECK = 15,
  KOR_INVALID_SECONDARY_KEY = 16,
  KOR_SEQUENCE_ERROR = 17,
  KOR_OUT_OF_FILE_HANDLES = 18,
  KOR_BUSY = 19,
  KOR_INTERUPTED = 22
};

/* The option names below all carry the KOR_ prefix. The shorter names
 * that the interface first had (MODE_READ, GET_NEXT, ...) stay as aliases
 * of the same values; a program that defines KORBASE_NO_SHORT_NAMES before
 * including this header gets only the KOR_ names, so that its own names
 * such as MODE_READ cannot collide with them. */

/* Open modes (KorOpen). */
enum KorOpenModes {
  KOR_MODE_READ = 0,          /* read only; others may only read */
  KOR_MODE_EXCLUSIVE = 1,     /* read and write; nobody else may open */
  KOR_MODE_SHARED_READ = 2,   /* read; others may read and write */
  KOR_MODE_SHARED_UPDATE = 3  /* read and write; others may read and write */
#ifndef KORBASE_NO_SHORT_NAMES
  ,
  MODE_READ = KOR_MODE_READ,
  MODE_EXCLUSIVE = KOR_MODE_EXCLUSIVE,
  MODE_SHARED_READ = KOR_MODE_SHARED_READ,
  MODE_SHARED_UPDATE = KOR_MODE_SHARED_UPDATE
#endif
};

/* KorGet options: one operation, one match test, one return form. */
enum KorGetOptions {
  KOR_GET_FIND = 0x0001,
  KOR_GET_NEXT = 0x0002,
  KOR_GET_PREVIOUS = 0x0004,
  KOR_GET_CURRENT = 0x0008,
  KOR_MATCH_ANY = 0x0010,
  KOR_MATCH_EQUAL = 0x0020,
  KOR_MATCH_PREFIX = 0x0040,
  KOR_MATCH_NOT_EQUAL = 0x0080,
  KOR_MATCH_LESS = 0x0100,
  KOR_MATCH_GREATER = 0x0200,
  KOR_MATCH_LESS_EQUAL = 0x0400,
  KOR_MATCH_GREATER_EQUAL = 0x0800,
  KOR_RETURN_STRUCTURE = 0x1000,
  KOR_RETURN_KEYS = 0x2000,
  KOR_RETURN_PACKED = 0x4000,
  KOR_NO_REFRESH = 0x8000
#ifndef KORBASE_NO_SHORT_NAMES
  ,
  GET_FIND = KOR_GET_FIND,
  GET_NEXT = KOR_GET_NEXT,
  GET_PREVIOUS = KOR_GET_PREVIOUS,
  GET_CURRENT = KOR_GET_CURRENT,
  MATCH_ANY = KOR_MATCH_ANY,
  MATCH_EQUAL = KOR_MATCH_EQUAL,
  MATCH_PREFIX = KOR_MATCH_PREFIX,
  MATCH_NOT_EQUAL = KOR_MATCH_NOT_EQUAL,
  MATCH_LESS = KOR_MATCH_LESS,
  MATCH_GREATER = KOR_MATCH_GREATER,
  MATCH_LESS_EQUAL = KOR_MATCH_LESS_EQUAL,
  MATCH_GREATER_EQUAL = KOR_MATCH_GREATER_EQUAL,
  RETURN_STRUCTURE = KOR_RETURN_STRUCTURE,
  RETURN_KEYS = KOR_RETURN_KEYS,
  RETURN_PACKED = KOR_RETURN_PACKED,
  NO_REFRESH = KOR_NO_REFRESH
#endif
};

/* KorPut options. */
enum KorPutOptions {
  KOR_PUT_STORE = 0x0000,
  KOR_PUT_ADD_ONLY = 0x0001,
  KOR_PUT_REPLACE_ONLY = 0x0002,
  KOR_PUT_PACKED = 0x4000
#ifndef KORBASE_NO_SHORT_NAMES
  ,
  PUT_STORE = KOR_PUT_STORE,
  PUT_ADD_ONLY = KOR_PUT_ADD_ONLY,
  PUT_REPLACE_ONLY = KOR_PUT_REPLACE_ONLY,
  PUT_PACKED = KOR_PUT_PACKED
#endif
};

/* KorReadDict options. */
enum KorDictOptions {
  KOR_DICT_NEXT = 0x0002,
  KOR_DICT_PREVIOUS = 0x0004,
  KOR_DICT_NAMES_ONLY = 0x2000
#ifndef KORBASE_NO_SHORT_NAMES
  ,
  DICT_NEXT = KOR_DICT_NEXT,
  DICT_PREVIOUS = KOR_DICT_PREVIOUS,
  DICT_NAMES_ONLY = KOR_DICT_NAMES_ONLY
#endif
};

/* What KorInfo fills. Packed to 4 bytes so that the offsets are those of the
 * record a Visual Basic caller declares; the gaps at 10 and 22 are never
 * written. */
#pragma pack(push, 4)
typedef struct KorDatasetInfo {
  int32_t records;         /*  0: records added by KorPut less those deleted */
  int16_t groups;          /*  4: live groups */
  int16_t spareGroups;     /*  6: spare group slots */
  int16_t keyLength;       /*  8: key length given at create (252 at most) */
  int16_t gap10;           /* 10: not written */
  int32_t groupSize;       /* 12: bytes per group */
  int16_t initialGroups;   /* 16: group slots allocated by create */
  int16_t createOptions;   /* 18: option word given at create */
  int16_t freeNoteBytes;   /* 20: free bytes in the notes area */
  int16_t gap22;           /* 22: not written */
  KorStr definitions;      /* 24: key definitions given at create */
} KorDatasetInfo;
#pragma pack(pop)

#ifdef __cplusplus
#define KOR_STATIC_ASSERT static_assert
#else
#define KOR_STATIC_ASSERT _Static_assert
#endif
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, records) == 0, "records");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, groups) == 4, "groups");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, spareGroups) == 6, "spares");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, keyLength) == 8, "keyLength");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, groupSize) == 12, "groupSize");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, initialGroups) == 16, "initial");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, createOptions) == 18, "options");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, freeNoteBytes) == 20, "notes");
KOR_STATIC_ASSERT(__builtin_offsetof(KorDatasetInfo, definitions) == 24, "definitions");
#undef KOR_STATIC_ASSERT

/* ---- Datasets ---------------------------------------------------------- */

/* Creates an empty dataset: data, map, first-key and lock files, with the
 * key definitions stored in it. Key length 1 to 255; group size 0 picks a
 * default; initial groups 0 means 1; options bit 0: no first-key file. */
KOR_EXPORT int16_t KOR_API KorCreate(KorStr *name, int16_t *keyLength, int16_t *groupSize,
                                     int16_t *initialGroups, int16_t *createOptions,
                                     KorStr *definitions);
/* Deletes a dataset's files; refused while any process has it open. */
KOR_EXPORT int16_t KOR_API KorKill(KorStr *name);
/* Opens a dataset in one of the KOR_MODE_* modes with a first-key cache of the
 * given kilobytes (0 none, 1 the largest, 2 to 64); stores the handle. */
KOR_EXPORT int16_t KOR_API KorOpen(KorStr *name, int16_t *cacheKilobytes, int16_t *mode,
                                   KorHandle *handle);
/* Writes back and closes an open dataset. */
KOR_EXPORT int16_t KOR_API KorClose(KorHandle *handle);

/* ---- Records ----------------------------------------------------------- */

/* Finds, steps to or re-reads a record by any key; returns the key reached,
 * the primary key and, as the options ask, the record. */
KOR_EXPORT int16_t KOR_API KorGet(KorHandle *handle, int16_t *keyNumber, int16_t *options,
                                  KorStr *keyValue, KorStr *keyFound, KorStr *primaryKey,
                                  void *record);
/* Stores a record (a structure, or a packed String with KOR_PUT_PACKED). */
KOR_EXPORT int16_t KOR_API KorPut(KorHandle *handle, KorStr *primaryKey, void *record,
                                  int16_t *options);
/* Deletes the record stored under a primary key with its secondary entries. */
KOR_EXPORT int16_t KOR_API KorDelete(KorHandle *handle, KorStr *primaryKey);
/* Puts a key's place before its first entry. */
KOR_EXPORT int16_t KOR_API KorBOF(KorHandle *handle, int16_t *keyNumber);
/* Puts a key's place after its last entry. */
KOR_EXPORT int16_t KOR_API KorEOF(KorHandle *handle, int16_t *keyNumber);
/* Moves a key's place by count entries; message option 0 dispatches posted
 * messages as it goes, so that KorCancel and KorClose can stop it. */
KOR_EXPORT int16_t KOR_API KorMovePtr(KorHandle *handle, int16_t *keyNumber, int32_t *count,
                                      int16_t *messageOption);
/* Asks a running KorMovePtr on the dataset to stop. */
KOR_EXPORT int16_t KOR_API KorCancel(KorHandle *handle);

/* ---- Notes and dictionary ---------------------------------------------- */

/* Creates, replaces or (with empty text) deletes a named note. */
KOR_EXPORT int16_t KOR_API KorWriteNote(KorHandle *handle, KorStr *name, KorStr *text);
/* Reads a note; an empty name lists the note names, separated by commas. */
KOR_EXPORT int16_t KOR_API KorReadNote(KorHandle *handle, KorStr *name, KorStr *text);
/* Stores a dictionary entry, replacing one of the same name. */
KOR_EXPORT int16_t KOR_API KorWriteDict(KorHandle *handle, KorStr *name, KorStr *text);
/* Finds a dictionary entry by name, or steps with KOR_DICT_NEXT / KOR_DICT_PREVIOUS. */
KOR_EXPORT int16_t KOR_API KorReadDict(KorHandle *handle, KorStr *name, KorStr *text,
                                       int16_t *options);
/* Deletes a dictionary entry. */
KOR_EXPORT int16_t KOR_API KorDeleteDict(KorHandle *handle, KorStr *name);
/* Puts the dictionary walk before its first entry. */
KOR_EXPORT int16_t KOR_API KorSetDictBof(KorHandle *handle);

/* ---- Whole dataset ----------------------------------------------------- */

/* Writes an exclusively opened dataset's buffers to its files. */
KOR_EXPORT int16_t KOR_API KorFlush(KorHandle *handle);
/* Fills the caller's KorDatasetInfo with geometry, counts and definitions. */
KOR_EXPORT int16_t KOR_API KorInfo(KorHandle *handle, KorDatasetInfo *info);
/* Checks every group of a dataset that is not open for writing; option -1
 * cancels a running validation. */
KOR_EXPORT int16_t KOR_API KorVal(KorStr *name, KorStr *report, int16_t *option);
/* Rebuilds the group table and first-key file from the data file; mode 1
 * also drops the first-key file, -1 cancels a running rebuild. */
KOR_EXPORT int16_t KOR_API KorFix(KorStr *name, int16_t *mode);

/* ---- Key locks --------------------------------------------------------- */

/* Locks a key value between cooperating programs (advisory). */
KOR_EXPORT int16_t KOR_API KorLock(KorHandle *handle, KorStr *key);
/* Releases a key lock taken through this handle. */
KOR_EXPORT int16_t KOR_API KorUnlock(KorHandle *handle, KorStr *key);
/* The lock-file offset under which a key is locked. */
KOR_EXPORT int32_t KOR_API KorHash(KorHandle *handle, KorStr *key);

/* ---- Records as strings ------------------------------------------------ */

/* Packs a structure laid out by a format text into a packed String. */
KOR_EXPORT int16_t KOR_API KorEncode(void *values, KorStr *format, KorStr *encoded);
/* Unpacks a packed String into a structure laid out by a format text. */
KOR_EXPORT int16_t KOR_API KorDecode(KorStr *encoded, KorStr *format, void *values);
/* Reads one field of a packed record String. */
KOR_EXPORT int16_t KOR_API KorFetchField(KorHandle *handle, KorStr *definitions, KorStr *record,
                                         int16_t *fieldNumber, KorStr *fieldType, void *value);
/* Replaces one field of a packed record String (an empty record starts blank). */
KOR_EXPORT int16_t KOR_API KorStoreField(KorHandle *handle, KorStr *definitions, KorStr *record,
                                         int16_t *fieldNumber, KorStr *fieldType, void *value);

/* ---- Return codes ------------------------------------------------------ */

/* A new String naming a return code, "KOR_OTHER_ERROR (n)" for unnamed ones. */
KOR_EXPORT KorStr KOR_API KorReturnCode(int16_t *code);

/* ---- Strings and messages (POSIX stand-ins for the Windows services) --- */

/* A new counted string of length bytes (zero-filled when bytes is NULL);
 * NULL when no memory. */
KOR_EXPORT KorStr KOR_API KorStrAlloc(const void *bytes, uint32_t length);
/* The byte length of a string; 0 for NULL. */
KOR_EXPORT uint32_t KOR_API KorStrLen(KorStr s);
/* Releases a string; NULL is allowed. */
KOR_EXPORT void KOR_API KorStrFree(KorStr s);
/* Posts a callback to this thread's message queue; long operations dispatch
 * one posted callback at each of their checks. */
KOR_EXPORT void KOR_API KorPostMessage(void (*callback)(void *context), void *context);

#ifndef _WIN32
/* The library's version, "major.minor.patch" (KORBASE_VERSION_STRING of the
 * header it was built with); a static string that is never freed. Not in
 * the Windows DLL, whose export table is fixed. */
KOR_EXPORT const char *KOR_API KorVersion(void);

/* Takes (hold nonzero) or releases (hold 0) the dataset's map lock across
 * calls, as a writer holds it during a change: while it is held no other
 * process changes the dataset's files. Does nothing outside the shared
 * modes. Not part of the Windows DLL. */
KOR_EXPORT int16_t KOR_API KorHoldMapLock(KorHandle *handle, int16_t *hold);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORBASE_H */

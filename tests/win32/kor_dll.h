/*
 * korbase.dll as a Windows program reaches it at run time: loaded with
 * LoadLibrary and every export looked up by its ordinal, with the types of
 * the public header (stdcall, every argument by reference).
 */
#ifndef KOR_DLL_H
#define KOR_DLL_H

#include <windows.h>

#include "korbase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* name, ordinal, number of arguments (each one a 4-byte address) */
#define KOR_DLL_EXPORTS(X) \
  X(KorCreate, 1, 6)          \
  X(KorKill, 2, 1)            \
  X(KorOpen, 3, 4)            \
  X(KorClose, 4, 1)           \
  X(KorGet, 5, 7)             \
  X(KorPut, 6, 4)             \
  X(KorDelete, 7, 2)          \
  X(KorBOF, 8, 2)             \
  X(KorEOF, 9, 2)             \
  X(KorWriteNote, 10, 3)      \
  X(KorReadNote, 11, 3)       \
  X(KorFlush, 12, 1)          \
  X(KorInfo, 13, 2)           \
  X(KorReturnCode, 14, 1)     \
  X(KorEncode, 15, 3)         \
  X(KorDecode, 16, 3)         \
  X(KorLock, 18, 2)           \
  X(KorUnlock, 19, 2)         \
  X(KorHash, 20, 2)           \
  X(KorFix, 24, 2)            \
  X(KorVal, 25, 3)            \
  X(KorFetchField, 39, 6)     \
  X(KorStoreField, 40, 6)     \
  X(KorMovePtr, 41, 4)        \
  X(KorCancel, 42, 1)         \
  X(KorWriteDict, 43, 3)      \
  X(KorReadDict, 44, 4)       \
  X(KorDeleteDict, 45, 2)     \
  X(KorSetDictBof, 46, 1)

typedef struct KorDll {
  HMODULE module;
#define KOR_DLL_SLOT(name, ordinal, args) __typeof__(name) *name;
  KOR_DLL_EXPORTS(KOR_DLL_SLOT)
#undef KOR_DLL_SLOT
} KorDll;

typedef struct KorDllExport {
  const char *name; /* the exported name, "KorCreate" */
  int ordinal;
  int arguments;
} KorDllExport;

extern const KorDllExport kKorDllExports[];
extern const int kKorDllExportCount;

/* Loads the DLL (a path, or NULL for korbase.dll beside this program) and
 * resolves every export by ordinal. On failure returns 0 and writes what
 * went wrong into error (when given); nothing stays loaded. */
int KorDllLoad(KorDll *dll, const char *path, char *error, size_t errorSize);
void KorDllUnload(KorDll *dll);
/* The full path of korbase.dll beside this program. */
void KorDllDefaultPath(char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KOR_DLL_H */

/* Loading korbase.dll and resolving its exports by ordinal. */
#include "kor_dll.h"

#include <stdio.h>
#include <string.h>

/* Table and KorDll slots expand from the same list, so they stay in one order; the first row
   becomes {"KorCreate", 1, 6}. */
const KorDllExport kKorDllExports[] = {
#define KOR_DLL_ENTRY(name, ordinal, args) {#name, ordinal, args},
    KOR_DLL_EXPORTS(KOR_DLL_ENTRY)
#undef KOR_DLL_ENTRY
};
const int kKorDllExportCount = (int)(sizeof kKorDllExports / sizeof kKorDllExports[0]);

void KorDllDefaultPath(char *out, size_t size) {
  DWORD length = GetModuleFileNameA(NULL, out, (DWORD)size);
  /* A path that does not fit is reported as a length equal to size, so a cut path falls back to
     the bare name just as a failure does. */
  if (length == 0 || length >= size) {
    snprintf(out, size, "korbase.dll");
    return;
  }
  char *slash = strrchr(out, '\\');
  /* Keeps the backslash: for C:\t\a.exe it is at index 4, so the DLL name is written from index 5. */
  size_t folder = slash != NULL ? (size_t)(slash - out) + 1 : 0;
  snprintf(out + folder, size - folder, "korbase.dll");
}

int KorDllLoad(KorDll *dll, const char *path, char *error, size_t errorSize) {
  char defaultPath[MAX_PATH];
  memset(dll, 0, sizeof *dll);
  if (path == NULL) {
    KorDllDefaultPath(defaultPath, sizeof defaultPath);
    path = defaultPath;
  }
  dll->module = LoadLibraryA(path);
  if (dll->module == NULL) {
    if (error != NULL) snprintf(error, errorSize, "LoadLibrary(%s) failed: %lu", path, GetLastError());
    return 0;
  }
/* MAKEINTRESOURCEA passes the number in place of a name pointer. The first missing ordinal unloads
   the module and clears the slots already filled, so callers never get a half-resolved table. */
#define KOR_DLL_RESOLVE(name, ordinal, args)                                                 \
  dll->name = (__typeof__(name) *)(void *)GetProcAddress(dll->module, MAKEINTRESOURCEA(ordinal)); \
  if (dll->name == NULL) {                                                                   \
    if (error != NULL) snprintf(error, errorSize, "ordinal %d (%s) is missing", ordinal, #name); \
    KorDllUnload(dll);                                                                       \
    return 0;                                                                                \
  }
  KOR_DLL_EXPORTS(KOR_DLL_RESOLVE)
#undef KOR_DLL_RESOLVE
  return 1;
}

void KorDllUnload(KorDll *dll) {
  if (dll->module != NULL) FreeLibrary(dll->module);
  /* Clearing the slots drops pointers into the unloaded module and makes a second unload do
     nothing. */
  memset(dll, 0, sizeof *dll);
}

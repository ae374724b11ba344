// Pieces shared by the Windows implementation of the platform layer. The
// system header comes first, and its ANSI/Unicode name macros that collide
// with the layer's own function names are dropped before platform.h is
// read, so that plat::CreateFile stays plat::CreateFile.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateFile
#undef DeleteFile
#undef GetMessage
#undef SendMessage
#undef PostMessage

#include <cstdint>

#include "platform/platform.h"

namespace kor::plat::win32 {

// A HANDLE of a 32-bit process is a 32-bit value; the engine keeps it as a
// FileHandle. 0 ("no file") and -1 (failure, and also the pseudo-handle of
// the current process) never name an open file.
inline HANDLE HandleOf(FileHandle file) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
}
inline FileHandle FileOf(HANDLE handle) {
  return static_cast<FileHandle>(reinterpret_cast<intptr_t>(handle));
}
inline bool IsFile(FileHandle file) { return file > 0; }

// Sets the thread's error and returns false, so failing paths can end with
// `return Fail(code);`.
inline bool Fail(uint32_t code) {
  ::SetLastError(code);
  return false;
}

// The root folder of the volume that holds path ("C:\", "\\server\share\"),
// zero-ended in root; false when the path has no recognisable root.
bool VolumeRoot(const char *path, char *root, size_t capacity);

}  // namespace kor::plat::win32

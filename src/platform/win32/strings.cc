// Strings are OLE automation strings used as byte strings: their length is
// their byte length, and no character set is involved.
#include "platform/win32/win32_internal.h"

#include <oleauto.h>

#include <cstring>

namespace kor::plat {

// A string made without bytes is zero-filled: the system leaves it
// uninitialised, and callers fill it only where they have something to say.
KorStr StrAlloc(const void *bytes, uint32_t length) {
  BSTR s = ::SysAllocStringByteLen(static_cast<LPCSTR>(bytes), length);
  if (s != nullptr && bytes == nullptr && length > 0) std::memset(s, 0, length);
  return s;
}

uint32_t StrLen(KorStr s) { return s == nullptr ? 0 : ::SysStringByteLen(s); }

void StrFree(KorStr s) {
  if (s != nullptr) ::SysFreeString(s);
}

}  // namespace kor::plat

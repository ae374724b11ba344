// The POSIX stand-ins for the Windows services that callers use beside the
// library: counted strings and the message queue. On Windows the system
// provides both, and the DLL exports none of these.
#include "korbase.h"
#include "platform/platform.h"

#ifndef _WIN32
KorStr KOR_API KorStrAlloc(const void *bytes, uint32_t length) {
  return kor::plat::StrAlloc(bytes, length);
}

uint32_t KOR_API KorStrLen(KorStr s) { return kor::plat::StrLen(s); }

void KOR_API KorStrFree(KorStr s) { kor::plat::StrFree(s); }

void KOR_API KorPostMessage(void (*callback)(void *context), void *context) {
  kor::plat::PostCallback(callback, context);
}
#endif

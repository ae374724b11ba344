// KorVersion: the library's version, for programs that check at run time
// that the library they loaded is the one their header described.
#include "korbase.h"

#ifndef _WIN32
extern "C" KOR_EXPORT const char *KOR_API KorVersion(void) { return KORBASE_VERSION_STRING; }
#endif

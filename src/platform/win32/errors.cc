// The thread's last error is the system's own: the layer's calls leave the
// Windows error of a failing call where the engine looks for it.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

}  // namespace kor::plat

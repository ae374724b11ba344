// Integers from the private profile "korbase.ini", which the system looks
// for in the Windows folder.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

uint32_t ProfileInt(const char *section, const char *key, int32_t defaultValue) {
  // Without a section or a key the system would list names instead.
  if (section == nullptr || key == nullptr) return static_cast<uint32_t>(defaultValue);
  return ::GetPrivateProfileIntA(section, key, defaultValue, "korbase.ini");
}

}  // namespace kor::plat

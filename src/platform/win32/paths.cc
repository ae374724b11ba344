// Absolute path names and the roots of the volumes that hold them.
#include <cstring>

#include "platform/win32/win32_internal.h"

namespace kor::plat {

namespace {
// Longer than any path the ANSI file calls accept, so that a name which
// does not fit is told apart from one that merely fills the buffer.
constexpr DWORD kScratch = 4096;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

bool IsPathSeparator(char c) { return IsSeparator(c) || c == ':'; }

bool FullPathName(const char *name, char *out, size_t capacity) {
  if (name == nullptr || out == nullptr || capacity < 2 || name[0] == 0) {
    return win32::Fail(kErrInvalidParameter);
  }
  // Formed in a scratch buffer first, so a name that does not fit leaves
  // the caller's buffer as it was.
  char full[kScratch];
  DWORD length = ::GetFullPathNameA(name, kScratch, full, nullptr);
  if (length == 0) return false;  // the system's error stands
  if (length >= kScratch || length >= capacity) return win32::Fail(kErrFilenameTooLong);
  std::memcpy(out, full, length);
  out[length] = 0;
  return true;
}

namespace win32 {

bool VolumeRoot(const char *path, char *root, size_t capacity) {
  char full[kScratch];
  if (!FullPathName(path == nullptr || path[0] == 0 ? "." : path, full, sizeof full)) return false;
  size_t length = 0;
  if (((full[0] >= 'A' && full[0] <= 'Z') || (full[0] >= 'a' && full[0] <= 'z')) && full[1] == ':') {
    length = 2;  // "C:" and the separator added below
  } else if (IsSeparator(full[0]) && IsSeparator(full[1])) {
    // "\\server\share\": the two components after the leading pair.
    size_t at = 2;
    for (int component = 0; component < 2; ++component) {
      while (full[at] != 0 && !IsSeparator(full[at])) ++at;
      if (component == 0) {
        if (full[at] == 0) return Fail(kErrPathNotFound);
        ++at;
      }
    }
    length = at;
  } else {
    return Fail(kErrPathNotFound);
  }
  if (length + 2 > capacity) return Fail(kErrFilenameTooLong);
  std::memcpy(root, full, length);
  root[length] = '\\';
  root[length + 1] = 0;
  return true;
}

}  // namespace win32
}  // namespace kor::plat

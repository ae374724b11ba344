// Absolute path names, formed lexically: the file need not exist and
// symbolic links are not followed, as a name is merely completed from the
// current folder.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

namespace {

// Appends one component to the normalised path held in out[0..length),
// which always starts with "/". "." is dropped and ".." removes the last
// component (staying at the root).
bool AddComponent(char *out, size_t capacity, size_t *length, const char *part, size_t partLength) {
  if (partLength == 0 || (partLength == 1 && part[0] == '.')) return true;
  if (partLength == 2 && part[0] == '.' && part[1] == '.') {
    while (*length > 1 && out[*length - 1] != '/') --*length;
    if (*length > 1) --*length;  // the slash before the dropped component
    return true;
  }
  size_t slash = *length > 1 ? 1 : 0;
  if (*length + slash + partLength >= capacity) return false;
  if (slash != 0) out[(*length)++] = '/';
  std::memcpy(out + *length, part, partLength);
  *length += partLength;
  return true;
}

bool AddPath(char *out, size_t capacity, size_t *length, const char *path) {
  const char *p = path;
  while (*p != 0) {
    while (*p == '/') ++p;
    const char *start = p;
    while (*p != 0 && *p != '/') ++p;
    if (!AddComponent(out, capacity, length, start, static_cast<size_t>(p - start))) return false;
  }
  return true;
}

}  // namespace

bool IsPathSeparator(char c) { return c == '/'; }

bool FullPathName(const char *name, char *out, size_t capacity) {
  if (name == nullptr || out == nullptr || capacity < 2 || name[0] == 0) {
    return posix::Fail(kErrInvalidParameter);
  }
  // Built in a scratch buffer first, so a name that does not fit leaves the
  // caller's buffer as it was.
  char full[PATH_MAX];
  size_t room = capacity < sizeof full ? capacity : sizeof full;
  size_t length = 1;
  full[0] = '/';
  if (name[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return posix::FailFromErrno();
    if (!AddPath(full, room, &length, cwd)) return posix::Fail(kErrFilenameTooLong);
  }
  if (!AddPath(full, room, &length, name)) return posix::Fail(kErrFilenameTooLong);
  std::memcpy(out, full, length);
  out[length] = 0;
  return true;
}

}  // namespace kor::plat

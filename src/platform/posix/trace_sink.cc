// The lock trace goes to the file named by KORBASE_TRACE, and only while
// that file exists: creating the file is how one "opens the trace window",
// so the library never creates it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

namespace {

const char *SinkPath() {
  const char *path = std::getenv("KORBASE_TRACE");
  return path != nullptr && path[0] != 0 ? path : nullptr;
}

int OpenSink(int flags) {
  const char *path = SinkPath();
  if (path == nullptr) return -1;
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool FindTraceSink() {
  const char *path = SinkPath();
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t TraceSinkLength() {
  const char *path = SinkPath();
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || st.st_size < 0) return 0;
  return st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
}

uint32_t TraceSinkRead(char *buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  int fd = OpenSink(O_RDONLY);
  if (fd < 0) return 0;
  uint32_t done = 0;
  while (done < capacity) {
    ssize_t n = read(fd, buffer + done, capacity - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  close(fd);
  return done;
}

// Written in place and then cut to length, so that a reader never finds
// the file empty in between.
void TraceSinkReplace(const char *text, uint32_t length) {
  if (text == nullptr) length = 0;
  int fd = OpenSink(O_WRONLY);
  if (fd < 0) return;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, text + done, length - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (ftruncate(fd, done) != 0) {
    // Nothing reports trace failures; the text is simply not kept.
  }
  close(fd);
}

}  // namespace kor::plat

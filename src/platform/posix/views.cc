// Read-only shared views of a file's first bytes. The mapping shares the
// page cache with every read and write of the file on this machine, so a
// load from it sees another process's write as soon as that write returned.
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

const uint8_t *MapFileView(FileHandle file, uint32_t length) {
  posix::FileEntry *entry = posix::AcquireEntry(file);
  if (entry == nullptr) return nullptr;
  const int fd = entry->fd;
  void *view = length == 0 ? MAP_FAILED : mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  posix::ReleaseEntry(entry);
  return view == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(view);
}

void UnmapFileView(const uint8_t *view, uint32_t length) {
  if (view != nullptr) munmap(const_cast<uint8_t *>(view), length);
}

bool ReadFileView(const uint8_t *view, uint32_t offset, void *buffer, uint32_t count) {
  // The loads stay between what the caller read before and after, as the
  // system calls they replace would keep them: loads are all that needs
  // ordering (nothing is stored into the view; this process writes the
  // file through system calls), and acquire fences order the loads before
  // each one ahead of every load after it, without the full barrier's cost
  // on every counter read.
  std::atomic_thread_fence(std::memory_order_acquire);
  const volatile uint8_t *from = view + offset;
  auto *to = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace kor::plat

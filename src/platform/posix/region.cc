// The run of accessible pages that holds an address, asked of the kernel
// page by page as far as the caller's walk reaches.
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

namespace {

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// A page counts when it is mapped and can be read. Mapped alone is not
// enough: a guard page (say, at the far end of the next thread's stack)
// is mapped but faults on the first read.
bool PageUsable(uintptr_t page) {
  unsigned char resident;
  if (mincore(reinterpret_cast<void *>(page), PageSize(), &resident) != 0) return false;
  char byte;
  struct iovec local {&byte, 1};
  struct iovec remote {reinterpret_cast<void *>(page), 1};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == 1) return true;
  // Where the kernel refuses the question itself, mapped has to do.
  return n < 0 && (errno == ENOSYS || errno == EPERM);
}

}  // namespace

size_t MemoryRegion(const void *address, size_t limit, const uint8_t **base) {
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  uintptr_t page = start & ~(PageSize() - 1);
  if (base != nullptr) *base = reinterpret_cast<const uint8_t *>(page);
  uintptr_t end;
  if (__builtin_add_overflow(start, limit, &end)) end = UINTPTR_MAX;
  size_t size = 0;
  // The first page is always looked at, so that a limit of 0 still tells
  // whether the address itself is usable.
  do {
    if (!PageUsable(page)) break;
    size += PageSize();
    if (__builtin_add_overflow(page, PageSize(), &page)) break;
  } while (page < end);
  return size;
}

}  // namespace kor::plat

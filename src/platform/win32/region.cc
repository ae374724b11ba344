// The run of committed, readable memory that holds an address, asked of
// the system region by region as far as the caller's walk reaches.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

namespace {

uintptr_t PageSize() {
  static const uintptr_t size = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<uintptr_t>(info.dwPageSize);
  }();
  return size;
}

// Committed is not enough: a guard page or a no-access page faults on the
// first touch.
bool Readable(const MEMORY_BASIC_INFORMATION &info) {
  if (info.State != MEM_COMMIT) return false;
  if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & kReadable) != 0;
}

}  // namespace

size_t MemoryRegion(const void *address, size_t limit, const uint8_t **base) {
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  uintptr_t page = start & ~(PageSize() - 1);
  if (base != nullptr) *base = reinterpret_cast<const uint8_t *>(page);
  uintptr_t end;
  if (__builtin_add_overflow(start, limit, &end)) end = UINTPTR_MAX;
  size_t size = 0;
  uintptr_t at = page;
  // The first region is always looked at, so that a limit of 0 still tells
  // whether the address itself is usable. A structure may span regions of
  // different protections (two allocations side by side); each one it
  // reaches must be usable.
  do {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(reinterpret_cast<const void *>(at), &info, sizeof info) == 0) break;
    if (!Readable(info)) break;
    uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (regionEnd <= at) break;  // the top of the address space
    size += regionEnd - at;
    at = regionEnd;
  } while (at < end);
  return size;
}

}  // namespace kor::plat

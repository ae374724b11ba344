// Fuzzes KorDecode (and KorEncode of what it produced) with an arbitrary
// format and packed record, into a structure of arbitrary size that ends at
// unmapped memory, so that any walk past what the memory query allows
// faults at once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_support.h"

namespace {

// A structure of pages followed by a hole in the address space.
struct Region {
  uint8_t *base = nullptr;
  size_t size = 0;
  explicit Region(size_t pages) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base = static_cast<uint8_t *>(p);
    size = pages * page;
    munmap(base + size, page);
  }
  ~Region() { munmap(base, size); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korfuzz::Input in{data, size};
  const size_t pages = 1 + in.Byte() % 3;
  const size_t offset = in.Word() % 64;  // where in the region the structure starts
  korfuzz::Str format(in.Part(300));
  korfuzz::Str encoded(in.Rest());
  Region region(pages);
  uint8_t *structure = region.base + offset;

  int16_t rc = KorDecode(&encoded.s, &format.s, structure);
  if (rc == KOR_OK) {
    korfuzz::Str again;
    KorEncode(structure, &format.s, &again.s);
  }
  // Decoding a record of zeros over the same structure releases every
  // String the first decode stored: each string field it reaches becomes
  // empty, and it reaches at least as far.
  korfuzz::Str zeros(std::string(65535, '\0'));
  KorDecode(&zeros.s, &format.s, structure);
  return 0;
}

// Opens a dataset in shared update mode, stores count packed records of the
// given size under the keys P0000, P0001, ... and closes it.
// Usage: maint_put <dataset> <count> <record bytes>. Exit status: 0, or the
// first failing return code (at most 255).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korbase.h"

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  std::string name = argv[1];
  int count = std::atoi(argv[2]);
  int size = std::atoi(argv[3]);
  KorStr n = KorStrAlloc(name.data(), static_cast<uint32_t>(name.size()));
  int16_t cache = 0;
  int16_t mode = MODE_SHARED_UPDATE;
  KorHandle handle = 0;
  int16_t code = KorOpen(&n, &cache, &mode, &handle);
  KorStrFree(n);
  if (code != 0) return code > 255 ? 255 : code;
  std::string packed(2 + static_cast<size_t>(size), 'x');
  packed[0] = static_cast<char>(size & 0xFF);
  packed[1] = static_cast<char>(size >> 8);
  int16_t options = PUT_PACKED;
  for (int i = 0; i < count && code == 0; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "P%04d", i);
    KorStr k = KorStrAlloc(key, 5);
    KorStr record = KorStrAlloc(packed.data(), static_cast<uint32_t>(packed.size()));
    code = KorPut(&handle, &k, &record, &options);
    KorStrFree(k);
    KorStrFree(record);
  }
  int16_t closed = KorClose(&handle);
  if (code == 0) code = closed;
  return code > 255 ? 255 : code;
}

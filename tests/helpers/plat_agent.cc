// A second process for the platform tests: reads one command per line from
// standard input, runs it through the platform layer and answers with one
// line on standard output.
//
//   open <path> <flags>       -> "<handle> <error>"
//   create <path>             -> "<handle> <error>"
//   lock <handle> <off> <len> -> "<1|0> <error>"
//   unlock <handle> <off> <len>
//   close <handle>            -> "<1|0> <error>"
//   quit (or end of input)    -> exits with status 0
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat = kor::plat;

namespace {

void Answer(long long value) {
  std::printf("%lld %u\n", value, plat::GetLastError());
  std::fflush(stdout);
}

}  // namespace

int main() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char verb[16] = {0};
    char path[4000] = {0};
    unsigned long long a = 0, b = 0, c = 0;
    plat::SetLastError(0);
    if (std::sscanf(line, "open %3999s %llx", path, &a) == 2) {
      Answer(plat::OpenFile(path, static_cast<uint16_t>(a)));
    } else if (std::sscanf(line, "create %3999s", path) == 1) {
      Answer(plat::CreateFile(path));
    } else if (std::sscanf(line, "lock %llu %llu %llu", &a, &b, &c) == 3) {
      Answer(plat::LockFile(static_cast<plat::FileHandle>(a), static_cast<uint32_t>(b),
                            static_cast<uint32_t>(c)));
    } else if (std::sscanf(line, "unlock %llu %llu %llu", &a, &b, &c) == 3) {
      Answer(plat::UnlockFile(static_cast<plat::FileHandle>(a), static_cast<uint32_t>(b),
                              static_cast<uint32_t>(c)));
    } else if (std::sscanf(line, "close %llu", &a) == 1) {
      Answer(plat::CloseFile(static_cast<plat::FileHandle>(a)));
    } else if (std::sscanf(line, "%15s", verb) == 1 && std::strcmp(verb, "quit") == 0) {
      return 0;
    } else {
      std::printf("? 0\n");
      std::fflush(stdout);
    }
  }
  return 0;
}

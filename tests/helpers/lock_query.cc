// lock_query PATH OFFSET...: tells, from a process of its own, which single
// bytes of a lock file another holder has locked. Prints "held" or "free"
// for each offset, blank-separated, or "error N" for an attempt that failed
// otherwise. Exit status 2 when the file cannot be opened.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  kor::plat::FileHandle file = kor::plat::OpenFile(argv[1], 0x40);
  if (file == kor::plat::kBadFile) return 2;
  std::string result;
  for (int i = 2; i < argc; ++i) {
    uint32_t offset = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
    if (!result.empty()) result += ' ';
    if (kor::plat::LockFile(file, offset, 1)) {
      kor::plat::UnlockFile(file, offset, 1);
      result += "free";
    } else if (kor::plat::GetLastError() == kor::plat::kErrLockViolation) {
      result += "held";
    } else {
      result += "error " + std::to_string(kor::plat::GetLastError());
    }
  }
  std::printf("%s\n", result.c_str());
  kor::plat::CloseFile(file);
  return 0;
}

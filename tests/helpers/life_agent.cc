// A second process for the life-cycle and notes tests: reads one command
// per line from standard input, runs it through the exports on the one
// dataset it holds, and answers with one line.
//
//   open <name> <mode> <cache>   -> "<code>"
//   close                        -> "<code>"
//   kill <name>                  -> "<code>"
//   write <note> <text>          -> "<code>"     ("-" stands for empty text)
//   read <note>                  -> "<code> <text>"
//   maplock / mapunlock          -> "<code>"     (the map lock of the dataset)
//   quit (or end of input)       -> exits with status 0
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korbase.h"
#include "files/map_lock.h"
#include "dataset/dataset.h"

namespace {

KorHandle gHandle = 0;

KorStr Make(const std::string &s) { return KorStrAlloc(s.data(), static_cast<uint32_t>(s.size())); }

void Answer(int code, const std::string &text = "") {
  if (text.empty()) {
    std::printf("%d\n", code);
  } else {
    std::printf("%d %s\n", code, text.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char a[1024] = {0}, b[1024] = {0};
    int x = 0, y = 0;
    if (std::sscanf(line, "open %1023s %d %d", a, &x, &y) == 3) {
      KorStr name = Make(a);
      int16_t mode = static_cast<int16_t>(x), cache = static_cast<int16_t>(y);
      Answer(KorOpen(&name, &cache, &mode, &gHandle));
      KorStrFree(name);
    } else if (std::strncmp(line, "close", 5) == 0) {
      Answer(KorClose(&gHandle));
    } else if (std::sscanf(line, "kill %1023s", a) == 1) {
      KorStr name = Make(a);
      Answer(KorKill(&name));
      KorStrFree(name);
    } else if (std::sscanf(line, "write %1023s %1023s", a, b) == 2) {
      KorStr name = Make(a), text = Make(std::strcmp(b, "-") == 0 ? "" : b);
      Answer(KorWriteNote(&gHandle, &name, &text));
      KorStrFree(name);
      KorStrFree(text);
    } else if (std::sscanf(line, "read %1023s", a) == 1) {
      KorStr name = Make(a), text = nullptr;
      int16_t code = KorReadNote(&gHandle, &name, &text);
      Answer(code, text == nullptr ? "" : std::string(text, KorStrLen(text)));
      KorStrFree(name);
      KorStrFree(text);
    } else if (std::strncmp(line, "maplock", 7) == 0) {
      Answer(kor::Code(kor::SetMapLock(kor::BlockOf(gHandle), 0)));
    } else if (std::strncmp(line, "mapunlock", 9) == 0) {
      Answer(kor::Code(kor::ClearMapLock(kor::BlockOf(gHandle), 0)));
    } else if (std::strncmp(line, "quit", 4) == 0) {
      return 0;
    } else {
      Answer(-1, "?");
    }
  }
  return 0;
}

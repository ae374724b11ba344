// The Windows test program: korbase_win_test [filter] runs the tests whose
// names contain filter. Started as "--agent" or "--dbwin EVENT" it is the
// second process of a test instead.
#include <cstring>

#include "win_support.h"

namespace wintest {
int DebugWindowMain(const char *eventName);
}

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--agent") == 0) return wintest::AgentMain();
  if (argc >= 3 && std::strcmp(argv[1], "--dbwin") == 0) return wintest::DebugWindowMain(argv[2]);
  // No error boxes: a fault must end the run, not wait for a click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (!wintest::LoadKorbase()) return 2;
  int result = wincheck::RunAll(argc >= 2 ? argv[1] : nullptr);
  wintest::UnloadKorbase();
  return result;
}

/*
 * Runs the registered tests one by one and keeps score in two file-level variables. Registrars
 * fill the list before main starts; RunAll then resets the count and name for each test, Fail
 * raises the count, and a test passes if it is still zero. Fail does not stop the test, so one
 * test can report several failures.
 */
#include "win_check.h"

#include <chrono>
#include <cstring>
#include <exception>

namespace wincheck {

namespace {
int gFailures = 0;  // of the running test
const char *gRunning = "";
}  // namespace

std::vector<Case> &Cases() {
  // Built on first use, so registrars in other files can add tests whatever the order of static
  // initialization.
  static std::vector<Case> cases;
  return cases;
}

void Fail(const char *file, int line, const std::string &what) {
  ++gFailures;
  const char *base = std::strrchr(file, '/');
  std::printf("  %s:%d: %s: %s\n", base != nullptr ? base + 1 : file, line, gRunning, what.c_str());
  std::fflush(stdout);
}

bool Failed() { return gFailures != 0; }

std::string Show(long long value) { return std::to_string(value); }

std::string Show(const std::string &value) {
  std::string out = "\"";
  // Unsigned, so byte 0xFF prints as \xFF and is not sign-extended.
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

int RunAll(const char *filter) {
  int passed = 0, failed = 0;
  for (const Case &c : Cases()) {
    if (filter != nullptr && filter[0] != 0 && std::strstr(c.name, filter) == nullptr) continue;
    gFailures = 0;
    gRunning = c.name;
    std::printf("[ RUN  ] %s\n", c.name);
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    try {
      c.run();
    } catch (const std::exception &e) {
      // An escaped exception fails this test only; the next ones still run.
      Fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ %s ] %s (%lld ms)\n", gFailures == 0 ? " OK " : "FAIL", c.name,
                static_cast<long long>(ms.count()));
    std::fflush(stdout);
    if (gFailures == 0) {
      ++passed;
    } else {
      ++failed;
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  // A filter that matches no test also returns 1.
  return failed == 0 && passed > 0 ? 0 : 1;
}

}  // namespace wincheck

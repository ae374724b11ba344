// A small test harness for the Windows test programs, which run under Wine
// where no test framework is installed. Tests register themselves; a run
// prints each failure with its place and closes with "N passed, N failed".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wincheck {

struct Case {
  const char *name;
  void (*run)();
};

std::vector<Case> &Cases();
struct Registrar {
  Registrar(const char *name, void (*run)()) { Cases().push_back({name, run}); }
};

// Records a failed check of the running test.
void Fail(const char *file, int line, const std::string &what);
bool Failed();  // the running test has failed so far

std::string Show(long long value);
std::string Show(const std::string &value);  // quoted, with unprintable bytes as \xNN
inline std::string Show(const char *value) { return Show(std::string(value)); }

// Runs the tests whose names contain filter (all when it is empty).
int RunAll(const char *filter);

}  // namespace wincheck

#define WIN_TEST(name)                                                 \
  static void name();                                                  \
  static ::wincheck::Registrar name##_registrar(#name, name);          \
  static void name()

#define CHECK(condition)                                                           \
  do {                                                                             \
    if (!(condition)) ::wincheck::Fail(__FILE__, __LINE__, "CHECK(" #condition ")"); \
  } while (0)

#define CHECK_EQ_AS(type, actual, expected, note)                                              \
  do {                                                                                         \
    type a_ = (actual);                                                                        \
    type e_ = (expected);                                                                      \
    if (!(a_ == e_)) {                                                                         \
      ::wincheck::Fail(__FILE__, __LINE__,                                                     \
                       std::string(#actual " is ") + ::wincheck::Show(a_) + ", expected " +   \
                           ::wincheck::Show(e_) + std::string(note));                          \
    }                                                                                          \
  } while (0)

// Integers (return codes, counts) and byte strings.
#define CHECK_EQ(actual, expected) CHECK_EQ_AS(long long, actual, expected, "")
#define CHECK_EQ_NOTE(actual, expected, note) CHECK_EQ_AS(long long, actual, expected, std::string(" (") + (note) + ")")
#define CHECK_BYTES(actual, expected) CHECK_EQ_AS(std::string, actual, expected, "")

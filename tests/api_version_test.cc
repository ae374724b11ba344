// The version a program sees: the header's macros, the library's KorVersion
// and the build's project version are one and the same. And the option
// names: with KORBASE_NO_SHORT_NAMES only the KOR_ names exist, so a
// program's own MODE_READ or GET_NEXT no longer collides with the header.
#define KORBASE_NO_SHORT_NAMES
#include "korbase.h"

#include <gtest/gtest.h>

#include <string>

// A program's own names, each of which the header's short names would
// clash with; this file compiles only while the header leaves them alone.
enum ProgramNames { MODE_READ = 7, GET_NEXT = 8, MATCH_ANY = 9, PUT_STORE = 10, DICT_NEXT = 11 };
static const int NO_REFRESH = 12;

namespace {

TEST(Version, HeaderLibraryAndBuildAgree) {
  const std::string composed = std::to_string(KORBASE_VERSION_MAJOR) + "." +
                               std::to_string(KORBASE_VERSION_MINOR) + "." +
                               std::to_string(KORBASE_VERSION_PATCH);
  EXPECT_EQ(composed, KORBASE_VERSION_STRING);
  EXPECT_EQ(std::string(KORBASE_VERSION_STRING), KOR_PROJECT_VERSION);
  ASSERT_NE(KorVersion(), nullptr);
  EXPECT_EQ(std::string(KorVersion()), KORBASE_VERSION_STRING);
  // The same static string on every call: nothing for the caller to free.
  EXPECT_EQ(KorVersion(), KorVersion());
}

TEST(OptionNames, PrefixedNamesKeepTheValuesCallersPass) {
  // The values are what callers already pass (and the Windows DLL reads),
  // so a new name must never move one.
  const struct {
    const char *name;
    int value, expected;
  } cases[] = {
      {"KOR_MODE_READ", KOR_MODE_READ, 0},
      {"KOR_MODE_EXCLUSIVE", KOR_MODE_EXCLUSIVE, 1},
      {"KOR_MODE_SHARED_READ", KOR_MODE_SHARED_READ, 2},
      {"KOR_MODE_SHARED_UPDATE", KOR_MODE_SHARED_UPDATE, 3},
      {"KOR_GET_FIND", KOR_GET_FIND, 0x0001},
      {"KOR_GET_NEXT", KOR_GET_NEXT, 0x0002},
      {"KOR_GET_PREVIOUS", KOR_GET_PREVIOUS, 0x0004},
      {"KOR_GET_CURRENT", KOR_GET_CURRENT, 0x0008},
      {"KOR_MATCH_ANY", KOR_MATCH_ANY, 0x0010},
      {"KOR_MATCH_EQUAL", KOR_MATCH_EQUAL, 0x0020},
      {"KOR_MATCH_PREFIX", KOR_MATCH_PREFIX, 0x0040},
      {"KOR_MATCH_NOT_EQUAL", KOR_MATCH_NOT_EQUAL, 0x0080},
      {"KOR_MATCH_LESS", KOR_MATCH_LESS, 0x0100},
      {"KOR_MATCH_GREATER", KOR_MATCH_GREATER, 0x0200},
      {"KOR_MATCH_LESS_EQUAL", KOR_MATCH_LESS_EQUAL, 0x0400},
      {"KOR_MATCH_GREATER_EQUAL", KOR_MATCH_GREATER_EQUAL, 0x0800},
      {"KOR_RETURN_STRUCTURE", KOR_RETURN_STRUCTURE, 0x1000},
      {"KOR_RETURN_KEYS", KOR_RETURN_KEYS, 0x2000},
      {"KOR_RETURN_PACKED", KOR_RETURN_PACKED, 0x4000},
      {"KOR_NO_REFRESH", KOR_NO_REFRESH, 0x8000},
      {"KOR_PUT_STORE", KOR_PUT_STORE, 0x0000},
      {"KOR_PUT_ADD_ONLY", KOR_PUT_ADD_ONLY, 0x0001},
      {"KOR_PUT_REPLACE_ONLY", KOR_PUT_REPLACE_ONLY, 0x0002},
      {"KOR_PUT_PACKED", KOR_PUT_PACKED, 0x4000},
      {"KOR_DICT_NEXT", KOR_DICT_NEXT, 0x0002},
      {"KOR_DICT_PREVIOUS", KOR_DICT_PREVIOUS, 0x0004},
      {"KOR_DICT_NAMES_ONLY", KOR_DICT_NAMES_ONLY, 0x2000},
  };
  for (const auto &c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(OptionNames, ProgramKeepsItsOwnShortNames) {
  // The program's names mean what the program says, not the header's.
  EXPECT_EQ(MODE_READ, 7);
  EXPECT_EQ(GET_NEXT, 8);
  EXPECT_EQ(MATCH_ANY, 9);
  EXPECT_EQ(PUT_STORE, 10);
  EXPECT_EQ(DICT_NEXT, 11);
  EXPECT_EQ(NO_REFRESH, 12);
}

}  // namespace

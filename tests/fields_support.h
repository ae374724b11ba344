// Calling the field exports with plain values in the tests.
#pragma once

#include <cstdint>
#include <string>

#include "korbase.h"
#include "support/test_support.h"

namespace fieldtest {

// Taking int values lets a test list 0xFE or a letter without a narrowing error, and zero bytes
// are kept because the string grows by push_back.
inline std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// One call's arguments: handle 0 with definitions, or a handle with none.
struct Call {
  KorHandle handle = 0;
  std::string definitions;
};

// The export takes its arguments by address, so the handle and both Strings are copied into locals
// that last for the call. The caller must pass a value that points to a variable of the type
// described.
inline int16_t Store(const Call &call, kortest::Str &record, int16_t field,
                     const std::string &type, void *value) {
  KorHandle handle = call.handle;
  kortest::Str definitions(call.definitions);
  kortest::Str description(type);
  return KorStoreField(&handle, &definitions, &record, &field, &description, value);
}

inline int16_t Fetch(const Call &call, kortest::Str &record, int16_t field,
                     const std::string &type, void *value) {
  KorHandle handle = call.handle;
  kortest::Str definitions(call.definitions);
  kortest::Str description(type);
  return KorFetchField(&handle, &definitions, &record, &field, &description, value);
}

// Stores and fetches a String value.
inline int16_t StoreText(const Call &call, kortest::Str &record, int16_t field,
                         const std::string &text, const std::string &type = "$") {
  kortest::Str value(text);
  return Store(call, record, field, type, &value);
}

inline int16_t FetchText(const Call &call, kortest::Str &record, int16_t field,
                         std::string *text, const std::string &type = "$") {
  // The starting text shows whether a fetch wrote to its value, and "<missing>" tells a null
  // String from an empty one.
  kortest::Str value("untouched");
  int16_t rc = Fetch(call, record, field, type, &value);
  *text = value.missing() ? "<missing>" : value.bytes();
  return rc;
}

}  // namespace fieldtest

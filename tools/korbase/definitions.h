// A dataset's key definitions read field by field, for explaining them and
// for decoding and encoding records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korcli {

struct FieldDef {
  uint32_t number = 0;       // from 1, in text order
  char type = 0;             // % & ! # @ $
  bool fixed = false;        // $*n
  uint16_t fixedLength = 0;  // n of $*n
  bool keyed = false;        // a secondary key (key number = field number)
  uint16_t keyLength = 0;    // its longest value
};

// One field token of the text: count consecutive fields alike.
struct FieldGroup {
  FieldDef first;
  uint32_t count = 1;
};

struct Definitions {
  std::string text;
  std::vector<FieldDef> fields;
  std::vector<FieldGroup> groups;
};

// Reads a definition text with the library's grammar. False, with the
// offending position in error, for text the grammar refuses.
bool ParseDefinitions(const std::string &text, Definitions &out, std::string &error);

// "Integer", "Long", ..., "String", "fixed String of 8 bytes".
std::string TypeName(const FieldDef &field);
// "%", "$", "$*8".
std::string TypeCode(const FieldDef &field);

// The same fields, types, lengths and keys.
bool SameLayout(const Definitions &a, const Definitions &b);

// The field of a key number, or nullptr when it is not a secondary key.
const FieldDef *SecondaryKey(const Definitions &defs, int keyNumber);

}  // namespace korcli

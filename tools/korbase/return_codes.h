// Every return code the library gives its callers, with what it means and
// what to do about it. The tool explains its failures from this table,
// `korbase codes` prints it, and the README's table is checked against
// that print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korcli {

struct CodeEntry {
  int16_t first, last;  // a code, or a run of codes that mean the same
  const char *meaning;
  const char *todo;  // may name NAME, replaced by the dataset's name when known
};

const std::vector<CodeEntry> &CodeTable();
// The entry of a code, or nullptr for a code the table does not list.
const CodeEntry *FindCode(int16_t code);

// The table as text: a Markdown table when markdown is set, else one
// paragraph a code.
std::string CodeTableText(bool markdown);

}  // namespace korcli

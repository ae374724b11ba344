// Records as CSV: a header row "key,field1,...,fieldN,raw", then one row a
// record. A cell holds a string's bytes with every backslash doubled and
// each control byte, and each byte that is not part of valid UTF-8, as
// \xHH, so a row is one line and a literal backslash never reads as an
// escaped byte. A string field that is empty is written "" (quoted); an
// empty unquoted cell is a field the record does not hold (it ended
// early). raw holds, in hexadecimal, a record whose bytes do not follow the
// definitions; its field cells are then empty.
#pragma once

#include <string>
#include <vector>

#include "definitions.h"

namespace korcli {

std::string CsvHeader(const Definitions &defs);
std::string CsvRow(const Definitions &defs, const std::string &key, const std::string &packed);

struct CsvCell {
  std::string text;
  bool quoted = false;
};
// Splits one line into its cells. False with a reason for a quote that
// does not close or text after a closing quote.
bool SplitCsvLine(const std::string &line, std::vector<CsvCell> &cells, std::string &error);

// The key and packed record of a row. False with a reason.
bool CsvRecord(const Definitions &defs, const std::vector<CsvCell> &cells, std::string &key,
               std::string &packed, std::string &error);

}  // namespace korcli

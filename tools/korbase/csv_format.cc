/*
 * Turns records into CSV lines and CSV lines back into packed records. A line holds the key, one
 * cell for each definition and a raw cell, which carries the whole record as hexadecimal when it
 * does not follow the definitions. Reading takes two steps: SplitCsvLine cuts the line into cells,
 * then CsvRecord checks and converts them. Both directions rely on one convention: an empty cell
 * without quotes is an absent field, while a quoted empty cell is an empty string, so the quoted
 * flag must survive the splitting.
 */
#include "csv_format.h"

#include "byte_text.h"
#include "dump_format.h"
#include "record_codec.h"

namespace korcli {
namespace {

// Quotes text that holds a comma or a quote, or that begins or ends with a space, and doubles the
// quotes inside: a"b becomes "a""b".
std::string Cell(const std::string &text, bool alwaysQuote) {
  bool quote = alwaysQuote || text.find_first_of(",\"") != std::string::npos ||
               (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string CsvHeader(const Definitions &defs) {
  std::string line = "key";
  for (const FieldDef &f : defs.fields) line += ",field" + std::to_string(f.number);
  return line + ",raw";
}

std::string CsvRow(const Definitions &defs, const std::string &key, const std::string &packed) {
  std::vector<std::string> pieces;
  bool follows = SplitRecord(defs.fields, packed, pieces);
  std::string line = Cell(DisplayBytes(key), false);
  // Each definition gets its comma even without a value, which keeps the number of cells constant.
  // With two fields, a record that does not follow them gives the key, three commas and the
  // hexadecimal bytes.
  for (size_t i = 0; i < defs.fields.size(); ++i) {
    line += ",";
    if (!follows || i >= pieces.size()) continue;
    const FieldDef &f = defs.fields[i];
    line += f.type == '$' ? Cell(DisplayBytes(pieces[i]), pieces[i].empty())
                          : Cell(FieldToText(f, pieces[i]), false);
  }
  return line + "," + (follows ? "" : ToHex(packed));
}

bool SplitCsvLine(const std::string &line, std::vector<CsvCell> &cells, std::string &error) {
  cells.clear();
  size_t i = 0;
  // The end is tested after a cell is stored, so a comma at the end still yields a last, empty
  // cell: "a," gives two cells, and an empty line gives one.
  for (;;) {
    CsvCell cell;
    if (i < line.size() && line[i] == '"') {
      cell.quoted = true;
      for (++i;; ++i) {
        if (i >= line.size()) {
          error = "cell " + std::to_string(cells.size() + 1) + " opens a quote that does not close";
          return false;
        }
        if (line[i] != '"') {
          cell.text += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          cell.text += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      if (i < line.size() && line[i] != ',') {
        error = "cell " + std::to_string(cells.size() + 1) + " has text after its closing quote";
        return false;
      }
    } else {
      size_t comma = line.find(',', i);
      cell.text = line.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      i = comma == std::string::npos ? line.size() : comma;
    }
    cells.push_back(cell);
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

bool CsvRecord(const Definitions &defs, const std::vector<CsvCell> &cells, std::string &key,
               std::string &packed, std::string &error) {
  size_t expected = defs.fields.size() + 2;
  if (cells.size() != expected) {
    error = "it has " + std::to_string(cells.size()) + " cells; the header has " +
            std::to_string(expected) + " (key, " + std::to_string(defs.fields.size()) +
            " fields, raw)";
    return false;
  }
  if (!UnescapeBytes(cells[0].text, key)) {
    error = "its key holds a backslash that is neither \\\\ nor \\xHH";
    return false;
  }
  if (!UsableName(key, "key", error)) return false;
  const CsvCell &raw = cells.back();
  std::vector<std::string> pieces;
  // Index of the first absent field; the number of fields means none so far.
  size_t absentFrom = defs.fields.size();
  for (size_t i = 0; i < defs.fields.size(); ++i) {
    const CsvCell &cell = cells[i + 1];
    const FieldDef &f = defs.fields[i];
    std::string where = "field " + std::to_string(f.number) + " (" + TypeName(f) + ")";
    if (cell.text.empty() && !cell.quoted) {
      if (absentFrom == defs.fields.size()) absentFrom = i;
      continue;
    }
    // Only trailing fields may be absent. For cells 5, empty, 7 absentFrom becomes 1, and the 7 at
    // index 2 is refused.
    if (absentFrom < i) {
      error = where + " holds a value, but field " + std::to_string(absentFrom + 1) +
              " before it is empty (a record can end early, but has no gaps)";
      return false;
    }
    std::string text = cell.text, piece;
    if (f.type == '$' && !UnescapeBytes(cell.text, text)) {
      error = where + " holds a backslash that is neither \\\\ nor \\xHH";
      return false;
    }
    if (!FieldFromText(f, text, piece, error)) {
      error = where + " " + error;
      return false;
    }
    pieces.push_back(piece);
  }
  // Raw bytes are accepted only when no field holds a value, and are taken as they are, without a
  // check against the definitions.
  if (!raw.text.empty()) {
    if (!pieces.empty()) {
      error = "it has both fields and raw bytes";
      return false;
    }
    if (!FromHex(raw.text, packed) || packed.size() > MAX_PACKED) {
      error = "its raw cell must be at most " + std::to_string(MAX_PACKED) +
              " bytes as hexadecimal digit pairs";
      return false;
    }
    return true;
  }
  return JoinRecord(defs.fields, pieces, packed, error);
}

}  // namespace korcli

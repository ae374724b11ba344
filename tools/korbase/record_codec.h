// Records in their packed form (fields in definition order: numbers as
// little-endian bytes, strings as a 16-bit length and their bytes) turned
// into typed values and back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "definitions.h"

namespace korcli {

// The longest packed record the library stores.
constexpr size_t MAX_PACKED = 65500;

// Splits a packed record into the bytes of each field (a number's bytes, a
// string's contents). A record may end early, at a field boundary: pieces
// then holds fewer entries than there are fields. False when the bytes do
// not follow the fields exactly: a field cut short, a fixed-length string
// longer than its size, or bytes left after the last field.
bool SplitRecord(const std::vector<FieldDef> &fields, const std::string &packed,
                 std::vector<std::string> &pieces);

// A field's value as JSON: numbers as numbers (Single and Double values
// that JSON cannot hold as strings: "NaN", "Infinity", "-Infinity", or
// "NaN:0x..." for a NaN with other bits), Currency as an exact decimal
// string with four decimals, strings as by BytesToJson.
nlohmann::ordered_json FieldToJson(const FieldDef &field, const std::string &piece);
// The same value as plain text (strings as their bytes).
std::string FieldToText(const FieldDef &field, const std::string &piece);

// The inverses. False with a reason when the value does not fit the field.
bool FieldFromJson(const FieldDef &field, const nlohmann::ordered_json &value, std::string &piece,
                   std::string &error);
bool FieldFromText(const FieldDef &field, const std::string &text, std::string &piece,
                   std::string &error);

// The packed record of the given pieces (pieces.size() <= fields.size()).
// False when it would exceed MAX_PACKED bytes.
bool JoinRecord(const std::vector<FieldDef> &fields, const std::vector<std::string> &pieces,
                std::string &packed, std::string &error);

// Currency: a 64-bit count of ten-thousandths as "-12.3456".
std::string CurrencyText(int64_t value);
bool ParseCurrency(const std::string &text, int64_t &value);

}  // namespace korcli

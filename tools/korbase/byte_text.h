// Byte strings as text. Keys, notes, dictionary entries and string fields
// are byte strings; JSON and terminals want text. Valid UTF-8 passes through
// unchanged, and everything else is escaped so that the bytes come back
// exactly.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korcli {

bool IsValidUtf8(const std::string &bytes);

// A JSON string for valid UTF-8; otherwise {"escaped": text}, where text
// keeps the valid runs, doubles every backslash and writes each other byte
// as \xHH.
nlohmann::ordered_json BytesToJson(const std::string &bytes);
// The inverse of BytesToJson. False, with a reason, for any other value.
bool JsonToBytes(const nlohmann::ordered_json &value, std::string &bytes, std::string &error);

// The escaped form used inside {"escaped": ...}.
std::string EscapeBytes(const std::string &bytes);
bool UnescapeBytes(const std::string &text, std::string &bytes);

// For a terminal: like EscapeBytes, and control bytes are escaped too.
std::string DisplayBytes(const std::string &bytes);
// For a message: DisplayBytes of at most the first 60 bytes, with the
// length said when the rest is left out.
std::string BriefBytes(const std::string &bytes);

std::string ToHex(const std::string &bytes);
bool FromHex(const std::string &hex, std::string &bytes);

// ASCII case-insensitive three-way comparison of byte strings, the order in
// which the library sorts keys.
int CompareKeys(const std::string &a, const std::string &b);

}  // namespace korcli

// Integers from the configuration file, an INI file named by KORBASE_INI or
// else /etc/korbase.ini. Section and key names match without regard to
// ASCII letter case; the first matching key of the first matching section
// counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_internal.h"

namespace kor::plat {

namespace {

constexpr const char *kDefaultFile = "/etc/korbase.ini";
constexpr size_t kLineCapacity = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Trims blanks from both ends of text[0..*length).
const char *Trim(const char *text, size_t *length) {
  while (*length > 0 && IsBlank(*text)) ++text, --*length;
  while (*length > 0 && IsBlank(text[*length - 1])) --*length;
  return text;
}

bool SameName(const char *text, size_t length, const char *name) {
  size_t nameLength = std::strlen(name);
  if (nameLength != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Lower(text[i]) != Lower(name[i])) return false;
  }
  return true;
}

// The leading decimal digits with an optional sign, wrapping as a 32-bit
// value; no digits give 0.
uint32_t ParseValue(const char *text, size_t length) {
  size_t i = 0;
  while (i < length && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  return negative ? 0u - value : value;
}

// Reads one line into line (at most kLineCapacity - 1 bytes kept; the rest
// of a longer line is skipped). False at the end of the file.
bool ReadLine(std::FILE *in, char *line, size_t *length) {
  if (std::fgets(line, static_cast<int>(kLineCapacity), in) == nullptr) return false;
  *length = std::strlen(line);
  if (*length > 0 && line[*length - 1] != '\n') {
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
    }
  }
  return true;
}

}  // namespace

uint32_t ProfileInt(const char *section, const char *key, int32_t defaultValue) {
  uint32_t fallback = static_cast<uint32_t>(defaultValue);
  if (section == nullptr || key == nullptr) return fallback;
  const char *path = std::getenv("KORBASE_INI");
  if (path == nullptr || path[0] == 0) path = kDefaultFile;
  std::FILE *in = std::fopen(path, "re");
  if (in == nullptr) return fallback;

  uint32_t result = fallback;
  bool inSection = false;
  bool seenSection = false;
  char line[kLineCapacity];
  size_t length = 0;
  while (ReadLine(in, line, &length)) {
    const char *text = Trim(line, &length);
    if (length == 0 || text[0] == ';') continue;
    if (text[0] == '[') {
      if (seenSection) break;  // only the first section of that name counts
      const char *close = static_cast<const char *>(std::memchr(text, ']', length));
      size_t nameLength = close != nullptr ? static_cast<size_t>(close - text - 1) : length - 1;
      const char *name = Trim(text + 1, &nameLength);
      inSection = SameName(name, nameLength, section);
      seenSection = inSection;
      continue;
    }
    if (!inSection) continue;
    const char *equals = static_cast<const char *>(std::memchr(text, '=', length));
    if (equals == nullptr) continue;
    size_t nameLength = static_cast<size_t>(equals - text);
    const char *name = Trim(text, &nameLength);
    if (!SameName(name, nameLength, key)) continue;
    size_t valueLength = length - static_cast<size_t>(equals - text) - 1;
    const char *value = Trim(equals + 1, &valueLength);
    // A value in matching quotes is read without them.
    if (valueLength >= 2 && (value[0] == '"' || value[0] == '\'') && value[valueLength - 1] == value[0]) {
      ++value;
      valueLength -= 2;
    }
    // An empty value counts as missing.
    if (valueLength > 0) result = ParseValue(value, valueLength);
    break;
  }
  std::fclose(in);
  return result;
}

}  // namespace kor::plat

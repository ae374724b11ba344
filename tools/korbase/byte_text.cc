/*
 * Turns byte strings into escaped text, JSON values or hex and back again, and compares keys. One
 * scanner, SequenceLength, decides which bytes count as UTF-8 for both the validity test and the
 * escaper, so the two cannot disagree. The decoders return false on malformed input, possibly
 * after writing part of the output, so callers should use the result only on true.
 */
#include "byte_text.h"

#include <cstdint>

namespace korcli {
namespace {

// The length of the well-formed UTF-8 sequence at bytes[i], or 0 when the
// byte there does not start one (overlong forms, surrogates and values
// above U+10FFFF are not well formed).
size_t SequenceLength(const std::string &bytes, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  // These bounds apply to the second byte alone. Narrowing them for four lead bytes refuses bad
  // values without decoding them: E0 80 80 fails because 80 is below A0.
  uint8_t low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is malformed, and this test keeps the reads below
  // in range.
  if (i + n > bytes.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

const char HEX[] = "0123456789ABCDEF";

void AppendHexEscape(std::string &out, uint8_t b) {
  out += "\\x";
  out += HEX[b >> 4];
  out += HEX[b & 15];
}

// Takes digits of either case; -1 tells a bad digit from the digit 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(const std::string &bytes, bool controls) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    size_t n = SequenceLength(bytes, i);
    // A malformed sequence gives up one byte at a time, so scanning resumes at the very next byte:
    // E2 41 becomes \xE2A, which decodes unambiguously because an escape has exactly two digits.
    if (n == 0 || (controls && (b < 0x20 || b == 0x7F))) {
      AppendHexEscape(out, b);
      ++i;
    } else if (b == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

bool IsValidUtf8(const std::string &bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string EscapeBytes(const std::string &bytes) { return Escape(bytes, false); }

std::string DisplayBytes(const std::string &bytes) { return Escape(bytes, true); }

std::string BriefBytes(const std::string &bytes) {
  constexpr size_t SHOWN = 60;
  if (bytes.size() <= SHOWN) return DisplayBytes(bytes);
  // Cut before a UTF-8 continuation byte rather than inside a character.
  size_t cut = SHOWN;
  while (cut > 0 && (static_cast<uint8_t>(bytes[cut]) & 0xC0) == 0x80) --cut;
  // The limit and the count refer to raw bytes, so the escaped text can be longer than 60
  // characters. If bytes 1 to 60 are all continuation bytes, cut reaches 0 and only the suffix
  // appears.
  return DisplayBytes(bytes.substr(0, cut)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

bool UnescapeBytes(const std::string &text, std::string &bytes) {
  bytes.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes += '\\';
      ++i;
      continue;
    }
    // An escape takes four characters, so a short one such as \x4 at the end falls through to the
    // failure below.
    if (i + 3 < text.size() && text[i + 1] == 'x') {
      int hi = HexValue(text[i + 2]), lo = HexValue(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    return false;
  }
  return true;
}

nlohmann::ordered_json BytesToJson(const std::string &bytes) {
  // The test must come first, because the JSON library by default throws when it serializes a
  // string that is not valid UTF-8.
  if (IsValidUtf8(bytes)) return bytes;
  return nlohmann::ordered_json{{"escaped", EscapeBytes(bytes)}};
}

bool JsonToBytes(const nlohmann::ordered_json &value, std::string &bytes, std::string &error) {
  if (value.is_string()) {
    bytes = value.get_ref<const std::string &>();
    return true;
  }
  if (value.is_object() && value.size() == 1 && value.contains("escaped") &&
      value["escaped"].is_string()) {
    if (UnescapeBytes(value["escaped"].get_ref<const std::string &>(), bytes)) return true;
    error = "its \"escaped\" text holds a backslash that is neither \\\\ nor \\xHH";
    return false;
  }
  error = "expected a string or {\"escaped\": string}";
  return false;
}

std::string ToHex(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

bool FromHex(const std::string &hex, std::string &bytes) {
  // An odd length returns before bytes is cleared, while a bad digit further on leaves the part
  // decoded so far.
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

int CompareKeys(const std::string &a, const std::string &b) {
  // Folds A to Z only, whatever the locale, and compares as unsigned, so bytes from 0x80 up sort
  // after ASCII.
  auto fold = [](char c) {
    uint8_t u = static_cast<uint8_t>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<uint8_t>(u + 32) : u;
  };
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal common parts the shorter key comes first: "AB" sorts before "abc".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace korcli

/*
 * Moves field values between their packed bytes and JSON or plain text. Reading runs SplitRecord
 * first, then FieldToJson or FieldToText on each piece; writing runs FieldFromJson or
 * FieldFromText for each field, then JoinRecord. A piece is the form handed over in both
 * directions: a number's little-endian bytes at full width, or a string's bytes without the length
 * prefix, which only SplitRecord and JoinRecord handle. The field's type letter picks the
 * conversion. The parsing functions report bad input by returning false, with a reason where they
 * take an error argument.
 */
#include "record_codec.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "byte_text.h"

namespace korcli {
namespace {

// Byte i supplies the bits from 8*i up, so 34 12 reads as 0x1234. The caller must pass at least
// width bytes. The step through uint8_t keeps a char above 0x7F from spreading its sign over the
// higher bytes.
uint64_t ReadLittle(const std::string &bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return value;
}

// Only the low width bytes are kept, which lets negative numbers through: -2 cast to uint64_t and
// written at width 2 gives FE FF.
std::string WriteLittle(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A width of 0 marks a type stored as a string; SplitRecord and JoinRecord take it as the sign
// that a two-byte length stands before the contents.
size_t NumberWidth(char type) {
  switch (type) {
    case '%': return 2;
    case '&':
    case '!': return 4;
    case '#':
    case '@': return 8;
    default: return 0;
  }
}

float BitsToFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double BitsToDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The digits are zero-padded to the full width (8 for a Single, 16 for a Double), because
// ParseNonFinite accepts the text only at exactly that length.
std::string HexBits(uint64_t bits, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "NaN:0x%0*" PRIX64, digits, bits);
  return buffer;
}

// The words that stand for values JSON numbers cannot hold.
nlohmann::ordered_json NonFinite(bool negative, bool nan, bool canonicalNan, uint64_t bits,
                                 int digits) {
  if (!nan) return negative ? "-Infinity" : "Infinity";
  // Only the bit pattern that ParseNonFinite gives for "NaN" may be written as that word; another
  // NaN, a negative one included, keeps its bits as hex so that it survives the round trip.
  if (canonicalNan) return "NaN";
  return HexBits(bits, digits);
}

// The shortest decimal that reads back as the same Single, as a double.
double ShortestSingle(float f) {
  char buffer[64];
  // Nine significant digits are enough to tell any two Singles apart, so a finite value finds its
  // match within the loop. 0.1f matches at precision 1 and comes back as the double 0.1, where a
  // plain cast would give 0.10000000149011612.
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(f));
    float back = std::strtof(buffer, nullptr);
    // Comparing bits rather than values keeps -0 apart from 0.
    if (std::memcmp(&back, &f, 4) == 0) return std::strtod(buffer, nullptr);
  }
  return static_cast<double>(f);
}

bool ParseInteger(const std::string &text, int64_t low, int64_t high, int64_t &value) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would make a
  // good number look bad.
  errno = 0;
  char *end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  // The end test refuses trailing text such as "12x"; a leading space or plus sign is refused by
  // hand because strtoll would accept it.
  if (errno != 0 || end != text.c_str() + text.size() || text[0] == ' ' || text[0] == '+')
    return false;
  if (parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// The non-finite words, for a Single (width 4) or a Double (width 8).
bool ParseNonFinite(const std::string &text, size_t width, uint64_t &bits) {
  bool single = width == 4;
  if (text == "NaN") {
    bits = single ? 0x7FC00000u : 0x7FF8000000000000u;
    return true;
  }
  if (text == "Infinity" || text == "-Infinity") {
    uint64_t positive = single ? 0x7F800000u : 0x7FF0000000000000u;
    uint64_t sign = single ? 0x80000000u : 0x8000000000000000u;
    bits = text[0] == '-' ? positive | sign : positive;
    return true;
  }
  // The length must be 14 for a Single and 22 for a Double: the 6 characters of the prefix and two
  // digits a byte.
  if (text.rfind("NaN:0x", 0) == 0 && text.size() == 6 + width * 2) {
    std::string raw;
    if (!FromHex(text.substr(6), raw)) return false;
    bits = 0;
    // The hex text has its highest byte first, the reverse of the packed order: 7F C0 00 01
    // becomes 0x7FC00001.
    for (char c : raw) bits = (bits << 8) | static_cast<uint8_t>(c);
    double d =
        single ? static_cast<double>(BitsToFloat(static_cast<uint32_t>(bits))) : BitsToDouble(bits);
    // Bits that are not a NaN are refused, such as NaN:0x7F800000, which is Infinity.
    return std::isnan(d);
  }
  return false;
}

bool RealPiece(const FieldDef &field, double value, std::string &piece, std::string &error) {
  if (field.type == '!') {
    // Values from FLT_MAX up to half a unit past it still round to it.
    static const double beyond = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // FLT_MAX is 2^128 - 2^104, so the limit 2^128 - 2^103 lies halfway between it and 2^128. A
    // tie there rounds to infinity, hence >= and not >.
    if (std::isfinite(value) && std::fabs(value) >= beyond) {
      error = "is out of range for a Single";
      return false;
    }
    float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    piece = WriteLittle(bits, 4);
    return true;
  }
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  piece = WriteLittle(bits, 8);
  return true;
}

bool RealFromText(const FieldDef &field, const std::string &text, std::string &piece,
                  std::string &error) {
  size_t width = NumberWidth(field.type);
  uint64_t bits;
  // The words become bits directly, without a conversion between double and float, so a NaN keeps
  // its exact pattern.
  if (ParseNonFinite(text, width, bits)) {
    piece = WriteLittle(bits, width);
    return true;
  }
  errno = 0;
  char *end = nullptr;
  // Empty text never reaches strtod; end then stays null, and the test below must look at
  // text.empty() before it compares end. Overflow such as "1e999" comes back infinite and is
  // refused there too.
  double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // strtod also reads "nan" and "inf"; only the words above name them.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    error = "is not a number (nor NaN, Infinity or -Infinity)";
    return false;
  }
  return RealPiece(field, value, piece, error);
}

// The limits count bytes, not characters. A value shorter than a fixed String passes as it is,
// without padding, and piece is set only after the last check.
bool StringPiece(const FieldDef &field, const std::string &bytes, std::string &piece,
                 std::string &error) {
  if (field.fixed && bytes.size() > field.fixedLength) {
    error = "has " + std::to_string(bytes.size()) + " bytes; a fixed String of " +
            std::to_string(field.fixedLength) + " bytes holds at most " +
            std::to_string(field.fixedLength);
    return false;
  }
  if (field.keyed && bytes.size() > field.keyLength) {
    error = "has " + std::to_string(bytes.size()) + " bytes; it is secondary key " +
            std::to_string(field.number) + ", whose values are at most " +
            std::to_string(field.keyLength) + " bytes";
    return false;
  }
  // In a secondary entry 0x01 separates the field's value from the primary key, and salvage splits
  // at the first one, so a value holding it would be cut in the wrong place.
  if (field.keyed && bytes.find('\x01') != std::string::npos) {
    error = "holds the byte 0x01, which no key value may hold";
    return false;
  }
  // This limit is below 65536, so the length of an accepted string fits the two-byte prefix that
  // JoinRecord writes.
  if (bytes.size() > MAX_PACKED) {
    error = "is longer than a record can be";
    return false;
  }
  piece = bytes;
  return true;
}

}  // namespace

std::string CurrencyText(int64_t value) {
  // Negating as unsigned also works for the lowest int64_t, whose magnitude has no signed form.
  // The sign is printed apart from the digits, so -5 becomes "-0.0005" and does not lose its minus
  // to a whole part of 0.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s%" PRIu64 ".%04" PRIu64, value < 0 ? "-" : "",
                magnitude / 10000, magnitude % 10000);
  return buffer;
}

// "12.5" gives whole 12 and fraction 5, which is scaled to 5000, so value becomes 125000. "12.",
// ".5" and "+1" are refused, and value is left alone on failure.
bool ParseCurrency(const std::string &text, int64_t &value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  uint64_t whole = 0;
  size_t digits = 0;
  // This is 2^63, the magnitude of the lowest amount and one more than the highest positive one.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    // Testing after each digit keeps whole small enough that neither the next step nor whole *
    // 10000 below can overflow.
    if (whole > limit / 10000) return false;
  }
  uint64_t fraction = 0;
  size_t decimals = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++decimals)
      fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
    // A long run of decimals may wrap fraction, but the count then exceeds 4 and the text is
    // refused here.
    if (decimals == 0 || decimals > 4) return false;
  }
  if (digits == 0 || i != text.size()) return false;
  for (size_t k = decimals; k < 4; ++k) fraction *= 10;
  uint64_t magnitude = whole * 10000 + fraction;
  if (magnitude > limit || (!negative && magnitude == limit)) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// For a '%' field followed by a '$' field, the bytes 05 00 02 00 61 62 give the pieces 05 00 and
// "ab", with at going 0, 2, 4, 6. On failure pieces still holds the fields read before the bad
// one.
bool SplitRecord(const std::vector<FieldDef> &fields, const std::string &packed,
                 std::vector<std::string> &pieces) {
  pieces.clear();
  size_t at = 0;
  for (const FieldDef &field : fields) {
    if (at == packed.size()) return true;
    size_t width = NumberWidth(field.type);
    if (width != 0) {
      // at never passes packed.size(), so the subtraction cannot wrap; comparing what is left also
      // avoids adding an untested length to at.
      if (packed.size() - at < width) return false;
      pieces.push_back(packed.substr(at, width));
      at += width;
      continue;
    }
    if (packed.size() - at < 2) return false;
    size_t length = ReadLittle(packed.substr(at, 2), 2);
    at += 2;
    if (packed.size() - at < length || (field.fixed && length > field.fixedLength)) return false;
    pieces.push_back(packed.substr(at, length));
    at += length;
  }
  return at == packed.size();
}

// A number's piece must have the full width of its type, as SplitRecord and the functions below
// produce it.
nlohmann::ordered_json FieldToJson(const FieldDef &field, const std::string &piece) {
  switch (field.type) {
    // The narrowing cast restores the sign: FF FF reads as 65535 and becomes -1.
    case '%': return static_cast<int16_t>(ReadLittle(piece, 2));
    case '&': return static_cast<int32_t>(ReadLittle(piece, 4));
    case '!': {
      uint32_t bits = static_cast<uint32_t>(ReadLittle(piece, 4));
      float f = BitsToFloat(bits);
      if (std::isfinite(f)) return ShortestSingle(f);
      return NonFinite(std::signbit(f), std::isnan(f), bits == 0x7FC00000u, bits, 8);
    }
    case '#': {
      uint64_t bits = ReadLittle(piece, 8);
      double d = BitsToDouble(bits);
      if (std::isfinite(d)) return d;
      return NonFinite(std::signbit(d), std::isnan(d), bits == 0x7FF8000000000000u, bits, 16);
    }
    case '@': return CurrencyText(static_cast<int64_t>(ReadLittle(piece, 8)));
    default: return BytesToJson(piece);
  }
}

std::string FieldToText(const FieldDef &field, const std::string &piece) {
  if (field.type == '$') return piece;
  if (field.type == '@') return CurrencyText(static_cast<int64_t>(ReadLittle(piece, 8)));
  nlohmann::ordered_json value = FieldToJson(field, piece);
  // A non-finite word is taken out of its JSON string, since dump would put quotes around it.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool FieldFromJson(const FieldDef &field, const nlohmann::ordered_json &value, std::string &piece,
                   std::string &error) {
  switch (field.type) {
    case '%':
    case '&': {
      int64_t low = field.type == '%' ? INT16_MIN : INT32_MIN;
      int64_t high = field.type == '%' ? INT16_MAX : INT32_MAX;
      bool whole = value.is_number_integer();
      int64_t number = 0;
      // An unsigned value is compared with high before it counts as an int64_t, because one above
      // INT64_MAX would turn negative in the cast and might pass as in range.
      if (whole && value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        whole = u <= static_cast<uint64_t>(high);
        number = static_cast<int64_t>(u);
      } else if (whole) {
        number = value.get<int64_t>();
      }
      if (!whole || number < low || number > high) {
        error =
            "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      piece = WriteLittle(static_cast<uint64_t>(number), NumberWidth(field.type));
      return true;
    }
    case '!':
    case '#':
      if (value.is_number()) return RealPiece(field, value.get<double>(), piece, error);
      if (value.is_string()) return RealFromText(field, value.get<std::string>(), piece, error);
      error = "must be a number (or \"NaN\", \"Infinity\", \"-Infinity\")";
      return false;
    case '@': {
      int64_t amount = 0;
      if (value.is_string() && ParseCurrency(value.get<std::string>(), amount)) {
        piece = WriteLittle(static_cast<uint64_t>(amount), 8);
        return true;
      }
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        int64_t units = value.get<int64_t>();
        // The bounds keep units * 10000 within int64_t. A whole number counts full units, so 5 is
        // stored as 50000; a JSON number with a fraction is refused, and such amounts must come as
        // strings.
        if (units <= INT64_MAX / 10000 && units >= INT64_MIN / 10000) {
          piece = WriteLittle(static_cast<uint64_t>(units * 10000), 8);
          return true;
        }
      } else if (value.is_number_unsigned() && value.get<uint64_t>() <= INT64_MAX / 10000) {
        piece = WriteLittle(value.get<uint64_t>() * 10000, 8);
        return true;
      }
      error =
          "must be a decimal string with up to four decimals (\"12.3456\") or a whole number, "
          "within the range of Currency";
      return false;
    }
    default: {
      std::string bytes, why;
      if (!JsonToBytes(value, bytes, why)) {
        error = why;
        return false;
      }
      return StringPiece(field, bytes, piece, error);
    }
  }
}

bool FieldFromText(const FieldDef &field, const std::string &text, std::string &piece,
                   std::string &error) {
  switch (field.type) {
    case '%':
    case '&': {
      int64_t low = field.type == '%' ? INT16_MIN : INT32_MIN;
      int64_t high = field.type == '%' ? INT16_MAX : INT32_MAX;
      int64_t number;
      if (!ParseInteger(text, low, high, number)) {
        error =
            "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      piece = WriteLittle(static_cast<uint64_t>(number), NumberWidth(field.type));
      return true;
    }
    case '!':
    case '#': return RealFromText(field, text, piece, error);
    case '@': {
      int64_t amount;
      if (!ParseCurrency(text, amount)) {
        error =
            "must be a decimal number with up to four decimals (12.3456), within the range "
            "of Currency";
        return false;
      }
      piece = WriteLittle(static_cast<uint64_t>(amount), 8);
      return true;
    }
    // The text is taken as the raw bytes of the string, with no decoding as for JSON.
    default: return StringPiece(field, text, piece, error);
  }
}

// Pieces beyond the last field are ignored, and fewer pieces make a record that ends early, which
// SplitRecord accepts.
bool JoinRecord(const std::vector<FieldDef> &fields, const std::vector<std::string> &pieces,
                std::string &packed, std::string &error) {
  packed.clear();
  for (size_t i = 0; i < pieces.size() && i < fields.size(); ++i) {
    if (NumberWidth(fields[i].type) == 0) packed += WriteLittle(pieces[i].size(), 2);
    packed += pieces[i];
    // Checking after each piece also catches one too long for its two-byte length, whose prefix
    // would have been cut to the low 16 bits.
    if (packed.size() > MAX_PACKED) {
      error = "the record would be longer than " + std::to_string(MAX_PACKED) + " bytes";
      return false;
    }
  }
  return true;
}

}  // namespace korcli

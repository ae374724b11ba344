// The tokens of the key-definition grammar, shared by every reader of it
// (definitions, packing, field access, secondary-key extraction).
//
//   space, comma   separators; an error while an R or A count is pending
//   R n, A n       repeat and array counts for the next field token
//   X n            the next field token's strings are secondary keys
//   % & ! # @      Integer, Long, Single, Double, Currency
//   $  or  $* n    variable-length or fixed-length String
// Letters in either case; numbers are runs of digits (absent reads as 0),
// kept to 16 bits. Every other character is an error.
#pragma once

#include <cstdint>

namespace kor {

struct FieldToken {
  char type;             // one of % & ! # @ $
  bool fixed;            // "$*": a fixed-length string
  uint16_t fixedLength;  // n of "$* n"
  uint32_t count;        // R x A, each 1 when absent or 0
  bool keyed;            // an X came before the token
  uint16_t keyLength;    // the X number
};

enum class TokenStatus { Field, End, Error };

struct GrammarCursor {
  const char *p;
  const char *end;
  bool allowM = false;  // packing also skips "M n", as it skips "X n"
};

// Reads separators and counts up to the next field token. Counts left
// pending at the end are ignored.
TokenStatus NextField(GrammarCursor &cursor, FieldToken &token);

// The width of a numeric type in a packed record (0 for strings).
inline uint32_t NumericWidth(char type) {
  switch (type) {
    case '%': return 2;
    case '&': case '!': return 4;
    case '#': case '@': return 8;
    default: return 0;
  }
}

}  // namespace kor

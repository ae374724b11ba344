/*
 * Splits a field definition text into tokens, one per NextField call: the cursor keeps the place
 * between calls, while R, A and X prefixes gather within one call until a type character completes
 * the token.
 */
#include "fields/grammar.h"

namespace kor {
namespace {

// Without a digit at the cursor this gives 0 and consumes nothing, so a bare prefix reads like an
// explicit 0.
uint16_t ReadNumber(GrammarCursor &c) {
  uint16_t value = 0;
  while (c.p < c.end && *c.p >= '0' && *c.p <= '9') {
    value = static_cast<uint16_t>(value * 10 + (*c.p - '0'));
    ++c.p;
  }
  return value;
}

}  // namespace

TokenStatus NextField(GrammarCursor &c, FieldToken &token) {
  uint16_t r = 0, a = 0, x = 0;
  bool xFlag = false;
  while (c.p < c.end) {
    char ch = *c.p++;
    switch (ch) {
      case ' ':
      case ',':
        if (r != 0 || a != 0) return TokenStatus::Error;
        break;
      case 'R': case 'r': r = ReadNumber(c); break;
      case 'A': case 'a': a = ReadNumber(c); break;
      case 'X': case 'x': xFlag = true; x = ReadNumber(c); break;
      case 'M': case 'm':
        if (!c.allowM) return TokenStatus::Error;
        ReadNumber(c);
        break;
      case '%': case '&': case '!': case '#': case '@': case '$': {
        token.type = ch;
        token.fixed = false;
        token.fixedLength = 0;
        if (ch == '$' && c.p < c.end && *c.p == '*') {
          ++c.p;
          token.fixed = true;
          token.fixedLength = ReadNumber(c);
        }
        // R2A3% gives 2 * 3 = 6, and a missing or zero factor counts as 1; unsigned 32-bit
        // arithmetic holds even 65535 * 65535.
        token.count = static_cast<uint32_t>(r == 0 ? 1 : r) * (a == 0 ? 1 : a);
        token.keyed = xFlag;
        token.keyLength = x;
        return TokenStatus::Field;
      }
      default:
        return TokenStatus::Error;
    }
  }
  return TokenStatus::End;
}

}  // namespace kor

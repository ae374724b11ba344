#include "definitions.h"

#include "fields/grammar.h"

namespace korcli {

// Definitions hold at most this many fields; the walk stops at that size
// rather than expanding a repeat count without limit.
constexpr uint32_t MAX_FIELDS = 16384;

bool ParseDefinitions(const std::string &text, Definitions &out, std::string &error) {
  out = Definitions{};
  out.text = text;
  kor::GrammarCursor cursor{text.data(), text.data() + text.size()};
  kor::FieldToken token{};
  uint32_t number = 1;
  for (;;) {
    kor::TokenStatus status = kor::NextField(cursor, token);
    if (status == kor::TokenStatus::End) break;
    if (status == kor::TokenStatus::Error) {
      size_t at = static_cast<size_t>(cursor.p - text.data());
      if (at > 0) --at;
      error = "character " + std::to_string(at + 1) + " ('" + text.substr(at, 1) +
              "') is not allowed there (after '" + text.substr(0, at) + "')";
      return false;
    }
    if (number - 1 + token.count > MAX_FIELDS) {
      error = "more than " + std::to_string(MAX_FIELDS) + " fields";
      return false;
    }
    FieldDef field;
    field.type = token.type;
    field.fixed = token.fixed;
    field.fixedLength = token.fixedLength;
    // X marks string fields only; before a number it has no effect.
    field.keyed = token.keyed && token.type == '$';
    field.keyLength = field.keyed ? (token.fixed ? token.fixedLength : token.keyLength) : 0;
    FieldGroup group{field, token.count};
    group.first.number = number;
    out.groups.push_back(group);
    for (uint32_t i = 0; i < token.count; ++i) {
      field.number = number++;
      out.fields.push_back(field);
    }
  }
  if (out.fields.empty()) {
    error = "no field at all";
    return false;
  }
  return true;
}

std::string TypeName(const FieldDef &field) {
  switch (field.type) {
    case '%': return "Integer";
    case '&': return "Long";
    case '!': return "Single";
    case '#': return "Double";
    case '@': return "Currency";
    default:
      if (field.fixed) return "fixed String of " + std::to_string(field.fixedLength) + " bytes";
      return "String";
  }
}

std::string TypeCode(const FieldDef &field) {
  if (field.fixed) return "$*" + std::to_string(field.fixedLength);
  return std::string(1, field.type);
}

bool SameLayout(const Definitions &a, const Definitions &b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const FieldDef &x = a.fields[i], &y = b.fields[i];
    if (x.type != y.type || x.fixed != y.fixed || x.fixedLength != y.fixedLength ||
        x.keyed != y.keyed || x.keyLength != y.keyLength)
      return false;
  }
  return true;
}

const FieldDef *SecondaryKey(const Definitions &defs, int keyNumber) {
  if (keyNumber < 1 || static_cast<size_t>(keyNumber) > defs.fields.size()) return nullptr;
  const FieldDef &field = defs.fields[static_cast<size_t>(keyNumber) - 1];
  return field.keyed ? &field : nullptr;
}

}  // namespace korcli

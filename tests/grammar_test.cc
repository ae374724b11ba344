// The tokenizer of the key-definition grammar that every reader of a format
// shares: counts, key marks, string lengths, separators and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fields/grammar.h"

namespace {

using kor::FieldToken;
using kor::GrammarCursor;
using kor::NextField;
using kor::TokenStatus;

// A token written compactly for comparison: type, '*' and n for fixed
// strings, "xN" count, "kL" when keyed.
std::string Describe(const FieldToken &t) {
  std::string s(1, t.type);
  if (t.fixed) s += "*" + std::to_string(t.fixedLength);
  s += " x" + std::to_string(t.count);
  if (t.keyed) s += " k" + std::to_string(t.keyLength);
  return s;
}

// All tokens of a text, then "END" or "ERROR".
std::vector<std::string> Tokens(const std::string &text, bool allowM = false) {
  GrammarCursor cursor{text.data(), text.data() + text.size(), allowM};
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    FieldToken token{};
    TokenStatus status = NextField(cursor, token);
    if (status == TokenStatus::End) {
      out.push_back("END");
      return out;
    }
    if (status == TokenStatus::Error) {
      out.push_back("ERROR");
      return out;
    }
    out.push_back(Describe(token));
  }
  out.push_back("RUNAWAY");
  return out;
}

using V = std::vector<std::string>;

struct GrammarCase {
  std::string text;
  V expected;
};

void RunCases(const std::vector<GrammarCase> &cases) {
  for (const auto &c : cases) EXPECT_EQ(Tokens(c.text), c.expected) << "text '" << c.text << "'";
}

TEST(Grammar, FieldTypesAndCounts) {
  RunCases({
      {"%&!#@$", {"% x1", "& x1", "! x1", "# x1", "@ x1", "$ x1", "END"}},
      {"R3&", {"& x3", "END"}},
      {"A3%", {"% x3", "END"}},
      {"R2A3%", {"% x6", "END"}},
      {"A3R2%", {"% x6", "END"}},
      {"R0%", {"% x1", "END"}},
      {"A0%", {"% x1", "END"}},
      {"R%", {"% x1", "END"}},
      {"R2R5%", {"% x5", "END"}},  // a later count replaces an earlier one
      {"R2%%", {"% x2", "% x1", "END"}},  // counts end with their field token
      {"R65535A65535%", {"% x4294836225", "END"}},
      {"R65536%", {"% x1", "END"}},  // numbers are kept to 16 bits
      {"R65537%", {"% x1", "END"}},
      {"R65538%", {"% x2", "END"}},
      {"", {"END"}},
  });
}

TEST(Grammar, StringsFixedAndVariable) {
  RunCases({
      {"$", {"$ x1", "END"}},
      {"$*8", {"$*8 x1", "END"}},
      {"$*", {"$*0 x1", "END"}},
      {"$*%", {"$*0 x1", "% x1", "END"}},
      {"$*12$", {"$*12 x1", "$ x1", "END"}},
      {"R2$*3", {"$*3 x2", "END"}},
      {"$$*4", {"$ x1", "$*4 x1", "END"}},
      {"*", {"ERROR"}},
      {"$ *4", {"$ x1", "ERROR"}},
  });
}

TEST(Grammar, KeyMarks) {
  RunCases({
      {"X10$", {"$ x1 k10", "END"}},
      {"X$", {"$ x1 k0", "END"}},
      {"X$*8", {"$*8 x1 k0", "END"}},
      {"X5$$", {"$ x1 k5", "$ x1", "END"}},  // the mark ends with its field token
      {"X10 $", {"$ x1 k10", "END"}},        // an X is not a count: separators may follow
      {"X10R2$", {"$ x2 k10", "END"}},
      {"X3X7$", {"$ x1 k7", "END"}},
      {"X%", {"% x1 k0", "END"}},  // refusing a keyed number is the readers' business
  });
}

TEST(Grammar, SeparatorsAndPendingCounts) {
  RunCases({
      {"%,X10$,$*8,R3&", {"% x1", "$ x1 k10", "$*8 x1", "& x3", "END"}},
      {" , %  ,,", {"% x1", "END"}},
      {"R3 $", {"ERROR"}},
      {"A2,%", {"ERROR"}},
      {"R2A0 %", {"ERROR"}},
      {"R0 %", {"% x1", "END"}},  // a count of 0 is not pending
      {"A0,%", {"% x1", "END"}},
      {"%A5", {"% x1", "END"}},  // counts left at the end are ignored
      {"%R3X4", {"% x1", "END"}},
      {"%R3 ", {"% x1", "ERROR"}},
  });
}

TEST(Grammar, LowerCaseLetters) {
  RunCases({
      {"r2a3%", {"% x6", "END"}},
      {"x10$", {"$ x1 k10", "END"}},
      {"r2X4$*6", {"$*6 x2 k4", "END"}},
  });
}

TEST(Grammar, CharactersOutsideTheGrammar) {
  // Digits where no number is expected, other letters and punctuation, and
  // every byte below 0x20 or above 0x78.
  const std::vector<std::string> refused = {
      "5%", "%5", "$5", "B", "Q", "m", "M", "y", "z", "Y", "Z", "{", "~", "\x7F", "\x80",
      "\xFF", "\t", "\n", std::string(1, '\0'), "-", "+", ".", ";", "'", "*",
  };
  for (const auto &text : refused) {
    V tokens = Tokens(text);
    EXPECT_EQ(tokens.back(), "ERROR") << "byte " << static_cast<int>(static_cast<uint8_t>(text[0]));
  }
  // The error comes where the byte stands: earlier fields are still read.
  EXPECT_EQ(Tokens("%&Q$"), (V{"% x1", "& x1", "ERROR"}));
}

TEST(Grammar, LetterMOnlyWhenAllowed) {
  EXPECT_EQ(Tokens("M%"), (V{"ERROR"}));
  EXPECT_EQ(Tokens("M%", true), (V{"% x1", "END"}));
  EXPECT_EQ(Tokens("m12&M$", true), (V{"& x1", "$ x1", "END"}));
  EXPECT_EQ(Tokens("R2M5%", true), (V{"% x2", "END"}));
  EXPECT_EQ(Tokens("M12", true), (V{"END"}));
}

TEST(Grammar, ReadsOnlyUpToTheEndGiven) {
  const std::string text = "%$Q";
  GrammarCursor cursor{text.data(), text.data() + 2};
  FieldToken token{};
  EXPECT_EQ(NextField(cursor, token), TokenStatus::Field);
  EXPECT_EQ(NextField(cursor, token), TokenStatus::Field);
  EXPECT_EQ(token.type, '$');
  EXPECT_EQ(NextField(cursor, token), TokenStatus::End);
  // A fixed length cut by the end reads only the digits inside it.
  const std::string fixed = "$*123";
  GrammarCursor cut{fixed.data(), fixed.data() + 4};
  ASSERT_EQ(NextField(cut, token), TokenStatus::Field);
  EXPECT_TRUE(token.fixed);
  EXPECT_EQ(token.fixedLength, 12);
}

}  // namespace

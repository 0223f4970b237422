/*
 * Checks how query text is split into tokens and how tokens print. lex_all drains a Lexer into
 * strings that hold token, byte span and line, and the LexTable cases compare the whole list, so a
 * missing or extra token fails as surely as a wrong one. Separate tests cover the state after a
 * stop, the rounding of number literals, and the debug text that the table itself relies on.
 */
#include "query/lexer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace qx::query {
namespace {

// Every token of `text` as "<debug text> <lo>-<hi> L<line>".
std::vector<std::string> lex_all(std::string_view text) {
  Lexer lexer(text);
  std::vector<std::string> out;
  // An empty result ends the loop both at the end of the text and at a character that begins no
  // token. A case that expects fewer tokens than its text seems to hold therefore records where
  // the lexer stopped.
  while (auto next = lexer.next_token()) {
    const auto& [token, span] = *next;
    out.push_back(fmt::format("{} {}-{} L{}", token.debug_text(), span.lo, span.hi, span.line));
  }
  return out;
}

// An empty token list is a valid expectation: ".5" stops at its first character.
struct LexCase {
  std::string text;
  std::vector<std::string> tokens;
};

// Names the case by its query text in test listings.
void PrintTo(const LexCase& c, std::ostream* os) { *os << c.text; }

class LexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTable, GivesTokensWithSpans) {
  EXPECT_EQ(lex_all(GetParam().text), GetParam().tokens) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Lexer, LexTable,
    ::testing::Values(
        // Nothing but skipped tokens.
        LexCase{"", {}}, LexCase{" \t\r\n# comment\n\n#", {}},
        LexCase{"x = 1;",
                {"Ident(\"x\") 0-1 L1", "Assign 2-3 L1", "Number(1.0) 4-5 L1", "Semi 5-6 L1"}},
        // Punctuation, with longest match for == and === as Equals then Assign.
        LexCase{"+-*/%()[]{},:;",
                {"Plus 0-1 L1", "Minus 1-2 L1", "Star 2-3 L1", "Slash 3-4 L1", "Percent 4-5 L1",
                 "LParen 5-6 L1", "RParen 6-7 L1", "LBracket 7-8 L1", "RBracket 8-9 L1",
                 "LBrace 9-10 L1", "RBrace 10-11 L1", "Comma 11-12 L1", "Colon 12-13 L1",
                 "Semi 13-14 L1"}},
        LexCase{"== = ===", {"Equals 0-2 L1", "Assign 3-4 L1", "Equals 5-7 L1", "Assign 7-8 L1"}},
        // Keywords only as whole words; the four boolean spellings.
        LexCase{
            "if elif else return true false True False",
            {"If 0-2 L1", "ElseIf 3-7 L1", "Else 8-12 L1", "Return 13-19 L1", "Bool(true) 20-24 L1",
             "Bool(false) 25-30 L1", "Bool(true) 31-35 L1", "Bool(false) 36-41 L1"}},
        LexCase{
            "iff if_ if1 Return TRUE elsex elif2 Else ELSE returns _x9",
            {"Ident(\"iff\") 0-3 L1", "Ident(\"if_\") 4-7 L1", "Ident(\"if1\") 8-11 L1",
             "Ident(\"Return\") 12-18 L1", "Ident(\"TRUE\") 19-23 L1", "Ident(\"elsex\") 24-29 L1",
             "Ident(\"elif2\") 30-35 L1", "Ident(\"Else\") 36-40 L1", "Ident(\"ELSE\") 41-45 L1",
             "Ident(\"returns\") 46-53 L1", "Ident(\"_x9\") 54-57 L1"}},
        // Number forms: trailing point, leading zeros, no exponent, no sign.
        LexCase{"1. 007 1.5 1e5 -1",
                {"Number(1.0) 0-2 L1", "Number(7.0) 3-6 L1", "Number(1.5) 7-10 L1",
                 "Number(1.0) 11-12 L1", "Ident(\"e5\") 12-14 L1", "Minus 15-16 L1",
                 "Number(1.0) 16-17 L1"}},
        LexCase{"1.2.3", {"Number(1.2) 0-3 L1"}}, LexCase{".5", {}},
        // Line feeds count lines (CR LF once); a line feed inside a literal does not.
        LexCase{"a\r\n\nb", {"Ident(\"a\") 0-1 L1", "Ident(\"b\") 4-5 L3"}},
        LexCase{"\"x\ny\" z", {"String(\"x\\ny\") 0-5 L1", "Ident(\"z\") 6-7 L1"}},
        LexCase{"a # b \"c\n c", {"Ident(\"a\") 0-1 L1", "Ident(\"c\") 10-11 L2"}},
        // String literals: \" is a quote, other backslashes stay as written.
        LexCase{R"("a\"b")", {R"(String("a\"b") 0-6 L1)"}},
        LexCase{R"("a\\")", {R"(String("a\\\\") 0-5 L1)"}},
        LexCase{R"("a\n")", {R"(String("a\\n") 0-5 L1)"}},
        LexCase{R"(x "a\")", {R"(Ident("x") 0-1 L1)", R"(String("a\\") 2-6 L1)"}},
        LexCase{R"("a\" rest)", {R"(String("a\\") 0-4 L1)", R"(Ident("rest") 5-9 L1)"}},
        LexCase{R"("a\" b\" c)", {R"(String("a\" b\\") 0-8 L1)", R"(Ident("c") 9-10 L1)"}},
        LexCase{R"("" "it's")", {R"(String("") 0-2 L1)", R"(String("it's") 3-9 L1)"}},
        // An unterminated literal or a character that begins no token ends the stream.
        LexCase{"x \"abc", {"Ident(\"x\") 0-1 L1"}}, LexCase{"x !y", {"Ident(\"x\") 0-1 L1"}},
        LexCase{"x \xc3\xa9 y", {"Ident(\"x\") 0-1 L1"}},
        LexCase{"x \v y", {"Ident(\"x\") 0-1 L1"}},
        LexCase{"x \xc2\xa0 y", {"Ident(\"x\") 0-1 L1"}},
        LexCase{"x . < > & | ' $ @ ? ^ ` ~ \\", {"Ident(\"x\") 0-1 L1"}},
        // Offsets are bytes: a two-byte character inside a literal.
        LexCase{"\"\xc3\xa9\" x", {"String(\"\xc3\xa9\") 0-4 L1", "Ident(\"x\") 5-6 L1"}}));

// A stop is permanent: further calls do not skip the bad character. The position stays on it, so
// remaining() begins with "!", and line() already counts the line feed passed before it.
TEST(Lexer, StaysAtTheStopAndKeepsReturningNothing) {
  Lexer lexer("a\n! b");
  ASSERT_TRUE(lexer.next_token());
  EXPECT_FALSE(lexer.next_token());
  EXPECT_FALSE(lexer.next_token());
  EXPECT_EQ(lexer.remaining(), "! b");
  EXPECT_EQ(lexer.line(), 2u);
}

// Literals that no double holds exactly are rounded, not refused. 9007199254740993 is 2^53 + 1,
// halfway between two doubles, and goes to the even one below. 1 followed by 400 zeros is beyond
// the largest double and becomes infinity, and 1e-401 becomes 0. 5e-321 is subnormal, where
// precision is reduced, so strtod supplies the expected value.
TEST(Lexer, NumbersAreTheNearestDouble) {
  const std::string huge = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::string subnormal = "0." + std::string(320, '0') + "5";
  const std::vector<std::pair<std::string, double>> cases = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {huge, std::numeric_limits<double>::infinity()},
      {tiny, 0.0},
      {subnormal, std::strtod(subnormal.c_str(), nullptr)},
  };
  for (const auto& [text, value] : cases) {
    Lexer lexer(text);
    auto next = lexer.next_token();
    ASSERT_TRUE(next) << text;
    EXPECT_EQ(next->first.kind, TokenKind::kNumber);
    EXPECT_EQ(next->first.number, value) << text;
    // The span must reach the end of the text, so even a literal of several hundred digits is one
    // token.
    EXPECT_EQ(next->second.hi, text.size());
  }
}

TEST(TokenText, DebugForms) {
  EXPECT_EQ(Token::plain(TokenKind::kSemi).debug_text(), "Semi");
  EXPECT_EQ(Token::plain(TokenKind::kElseIf).debug_text(), "ElseIf");
  EXPECT_EQ(Token::ident("events").debug_text(), "Ident(\"events\")");
  EXPECT_EQ(Token::boolean_token(false).debug_text(), "Bool(false)");
  EXPECT_EQ(Token::string(std::string("q\"b\\n\nr\rt\tz\0'\x01\x7f\xc3\xa9", 17)).debug_text(),
            R"(String("q\"b\\n\nr\rt\tz\0'\u{1}\u{7f}é"))");
  EXPECT_EQ((Span{4, 10, 1}).debug_text(), "Span { lo: 4, hi: 10, line: 1 }");
}

TEST(TokenText, NumbersInShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00009, "9e-5"},
      {2.5e-5, "2.5e-5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {-1.5, "-1.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"},
  };
  // Prints whole tokens, so the "Number(...)" wrapper is checked along with the digits.
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Token::number_token(value).debug_text(), "Number(" + text + ")") << value;
  }
}

}  // namespace
}  // namespace qx::query

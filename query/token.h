// Token: one lexical token of the query language with its payload (identifier name, decoded
// string literal, boolean or number). Tokens own their payload. A value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qx::query {

// In this order; Whitespace, Newline and Comment never leave the lexer.
enum class TokenKind : std::uint8_t {
  kIdent,
  kIf,
  kElseIf,
  kElse,
  kReturn,
  kBool,
  kNumber,
  kString,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kEquals,
  kAssign,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kComma,
  kColon,
  kSemi,
  kWhitespace,
  kNewline,
  kComment,
};

// The variant name, e.g. "LBrace".
std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kSemi;
  std::string text;      // Ident: the name; String: the decoded value
  bool boolean = false;  // Bool
  double number = 0.0;   // Number

  static Token plain(TokenKind kind) {
    Token token;
    token.kind = kind;
    return token;
  }
  static Token ident(std::string name) {
    Token token = plain(TokenKind::kIdent);
    token.text = std::move(name);
    return token;
  }
  static Token string(std::string value) {
    Token token = plain(TokenKind::kString);
    token.text = std::move(value);
    return token;
  }
  static Token boolean_token(bool value) {
    Token token = plain(TokenKind::kBool);
    token.boolean = value;
    return token;
  }
  static Token number_token(double value) {
    Token token = plain(TokenKind::kNumber);
    token.number = value;
    return token;
  }

  // The form parse errors show: Semi, Ident("events"), String("a\"b"), Bool(true),
  // Number(2.0), Number(1e16).
  std::string debug_text() const;

  // Payloads that the kind does not carry are ignored.
  friend bool operator==(const Token& a, const Token& b);
};

// `text` as a double-quoted string: double quote, backslash, line feed, carriage return, tab
// and NUL escaped with a backslash (\0 for NUL), other unprintable characters as \u{hex};
// apostrophes and printable text unchanged. The quoting of every debug text of queries.
std::string quote_debug(std::string_view text);

}  // namespace qx::query

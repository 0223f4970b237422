#include "query/lexer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qx::query {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Keywords win over an identifier of the same length; anything longer is an identifier.
Token keyword_or_ident(std::string_view word) {
  if (word == "if") return Token::plain(TokenKind::kIf);
  if (word == "elif") return Token::plain(TokenKind::kElseIf);
  if (word == "else") return Token::plain(TokenKind::kElse);
  if (word == "return") return Token::plain(TokenKind::kReturn);
  if (word == "true" || word == "True") return Token::boolean_token(true);
  if (word == "false" || word == "False") return Token::boolean_token(false);
  return Token::ident(std::string(word));
}

// `digits[.digits*]` to the nearest double; too large a value is infinity, too small zero.
double read_number(std::string_view text) {
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range: overflow when the integer part is not all zeros, else underflow.
    const std::string_view whole = text.substr(0, text.find('.'));
    const bool overflow = whole.find_first_not_of('0') != std::string_view::npos;
    return overflow ? HUGE_VAL : 0.0;
  }
  return value;
}

// Length of the string literal that starts at `text[start]` (a double quote), or 0 when none
// closes. A quote right after a backslash may either continue the literal or close it; the
// longest match keeps reading, so the literal ends at the first quote that follows no
// backslash, or failing that at the last backslash-quote pair.
std::size_t string_literal_length(std::string_view text, std::size_t start) {
  std::size_t accepted = 0;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    if (text[i - 1] != '\\') return i + 1 - start;
    accepted = i + 1 - start;
  }
  return accepted;
}

// The literal's body with every backslash-quote pair replaced by a lone quote.
std::string decode_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      out.push_back(body[i]);
    }
  }
  return out;
}

TokenKind punctuation(char c, char next, std::size_t& len) {
  len = 1;
  switch (c) {
    case '=':
      if (next == '=') {
        len = 2;
        return TokenKind::kEquals;
      }
      return TokenKind::kAssign;
    case '+':
      return TokenKind::kPlus;
    case '-':
      return TokenKind::kMinus;
    case '*':
      return TokenKind::kStar;
    case '/':
      return TokenKind::kSlash;
    case '%':
      return TokenKind::kPercent;
    case '(':
      return TokenKind::kLParen;
    case ')':
      return TokenKind::kRParen;
    case '[':
      return TokenKind::kLBracket;
    case ']':
      return TokenKind::kRBracket;
    case '{':
      return TokenKind::kLBrace;
    case '}':
      return TokenKind::kRBrace;
    case ',':
      return TokenKind::kComma;
    case ':':
      return TokenKind::kColon;
    case ';':
      return TokenKind::kSemi;
    default:
      len = 0;
      return TokenKind::kWhitespace;
  }
}

}  // namespace

std::optional<std::pair<Token, Span>> Lexer::next_token() {
  const std::string_view t = text_;
  while (pos_ < t.size()) {
    const std::size_t start = pos_;
    const char c = t[start];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
      continue;
    }
    if (c == '\n') {
      ++pos_;
      ++line_;
      continue;
    }
    if (c == '#') {
      const std::size_t end = t.find('\n', start);
      pos_ = end == std::string_view::npos ? t.size() : end;
      continue;
    }

    std::size_t end = start;
    Token token;
    if (c == '"') {
      const std::size_t len = string_literal_length(t, start);
      if (len == 0) return std::nullopt;
      end = start + len;
      token = Token::string(decode_string(t.substr(start + 1, len - 2)));
    } else if (is_digit(c)) {
      while (end < t.size() && is_digit(t[end])) ++end;
      if (end < t.size() && t[end] == '.') {
        ++end;
        while (end < t.size() && is_digit(t[end])) ++end;
      }
      token = Token::number_token(read_number(t.substr(start, end - start)));
    } else if (is_ident_start(c)) {
      while (end < t.size() && is_ident_char(t[end])) ++end;
      token = keyword_or_ident(t.substr(start, end - start));
    } else {
      std::size_t len = 0;
      const TokenKind kind = punctuation(c, start + 1 < t.size() ? t[start + 1] : '\0', len);
      if (len == 0) return std::nullopt;
      end = start + len;
      token = Token::plain(kind);
    }
    pos_ = end;
    return std::pair{std::move(token), Span{start, end, line_}};
  }
  return std::nullopt;
}

}  // namespace qx::query

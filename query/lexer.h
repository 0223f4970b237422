// Lexer: the query language's tokenizer over one borrowed query text (the text must outlive
// the lexer). Longest match; blanks, line feeds and comments are skipped, line feeds count
// lines. Not thread-safe; one lexer serves one parse.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "query/span.h"
#include "query/token.h"

namespace qx::query {

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token with its span, or nothing at the end of the text or at a position where no
  // token begins (an unterminated string literal, a character such as `!` or a non-ASCII letter
  // outside a literal); after nothing it keeps returning nothing. Never fails otherwise.
  std::optional<std::pair<Token, Span>> next_token();

  std::string_view remaining() const { return text_.substr(pos_); }
  std::size_t line() const { return line_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace qx::query

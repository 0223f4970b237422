/*
 * Names, compares and prints tokens, treating a token as its kind plus the one payload that kind
 * carries. Comparison and debug text switch over the same four payload kinds, so a new kind with a
 * payload needs a case in both.
 */
#include "query/token.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>

#include "models/json/messages.h"
#include "models/json/number_text.h"

namespace qx::query {
namespace {

// Indexed by the enum's value, so the entries must keep the order of TokenKind: kIf is 1 and gives
// "If".
constexpr std::array<std::string_view, 27> kKindNames = {
    "Ident",  "If",     "ElseIf", "Else",       "Return",   "Bool",    "Number",
    "String", "Plus",   "Minus",  "Star",       "Slash",    "Percent", "Equals",
    "Assign", "LParen", "RParen", "LBracket",   "RBracket", "LBrace",  "RBrace",
    "Comma",  "Colon",  "Semi",   "Whitespace", "Newline",  "Comment",
};

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::kIdent:
    case TokenKind::kString:
      return a.text == b.text;
    case TokenKind::kBool:
      return a.boolean == b.boolean;
    case TokenKind::kNumber:
      // Compares bit patterns, not values: 0.0 and -0.0 differ, while a NaN equals a NaN with the
      // same bits.
      return std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number);
    default:
      return true;
  }
}

std::string Token::debug_text() const {
  const std::string_view name = token_kind_name(kind);
  switch (kind) {
    case TokenKind::kIdent:
    case TokenKind::kString:
      return fmt::format("{}({})", name, quote_debug(text));
    case TokenKind::kBool:
      return fmt::format("{}({})", name, boolean ? "true" : "false");
    case TokenKind::kNumber:
      return fmt::format("{}({})", name, models::json::token_number(number));
    default:
      return std::string(name);
  }
}

std::string quote_debug(std::string_view text) {
  return models::json::debug_quote(text, models::json::DebugQuote::kUnprintable);
}

}  // namespace qx::query

#include "query/token.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>

#include "models/json/number_text.h"

namespace qx::query {
namespace {

constexpr std::array<std::string_view, 27> kKindNames = {
    "Ident",  "If",     "ElseIf", "Else",       "Return",   "Bool",    "Number",
    "String", "Plus",   "Minus",  "Star",       "Slash",    "Percent", "Equals",
    "Assign", "LParen", "RParen", "LBracket",   "RBracket", "LBrace",  "RBrace",
    "Comma",  "Colon",  "Semi",   "Whitespace", "Newline",  "Comment",
};

// Decodes one UTF-8 scalar value at `text[i]`; returns its length, or 0 for an invalid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Control and invisible format characters; everything else is shown as it is.
bool is_unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Ident:
    case TokenKind::String:
      return a.text == b.text;
    case TokenKind::Bool:
      return a.boolean == b.boolean;
    case TokenKind::Number:
      return std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number);
    default:
      return true;
  }
}

std::string Token::debug_text() const {
  const std::string_view name = token_kind_name(kind);
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::String:
      return fmt::format("{}({})", name, quote_debug(text));
    case TokenKind::Bool:
      return fmt::format("{}({})", name, boolean ? "true" : "false");
    case TokenKind::Number:
      return fmt::format("{}({})", name, models::json::token_number(number));
    default:
      return std::string(name);
  }
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // Not UTF-8: show the replacement character for the byte.
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace qx::query

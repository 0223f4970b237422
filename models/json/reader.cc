#include "models/json/reader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "models/json/messages.h"
#include "models/json/utf8.h"

namespace qx::models::json {
namespace {

// Classes of bytes inside a string: 0 plain ASCII, 1 '"', 2 '\', 3 a control character,
// 4 a byte of a multi-byte character.
constexpr std::array<uint8_t, 256> make_string_table() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}
constexpr std::array<uint8_t, 256> kStringClass = make_string_table();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

std::string_view syntax_message(Syntax code) {
  switch (code) {
    case Syntax::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::kExpectedColon:
      return "expected `:`";
    case Syntax::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::kExpectedSomeIdent:
      return "expected ident";
    case Syntax::kExpectedSomeValue:
      return "expected value";
    case Syntax::kInvalidEscape:
      return "invalid escape";
    case Syntax::kInvalidNumber:
      return "invalid number";
    case Syntax::kNumberOutOfRange:
      return "number out of range";
    case Syntax::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::kKeyMustBeAString:
      return "key must be a string";
    case Syntax::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::kTrailingComma:
      return "trailing comma";
    case Syntax::kTrailingCharacters:
      return "trailing characters";
    case Syntax::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// ---- Errors

DecodeError Reader::error() const {
  return DecodeError{message_, syntax_ ? DecodeError::Kind::kSyntax : DecodeError::Kind::kData};
}

void Reader::clear_error() {
  failed_ = placed_ = syntax_ = false;
  message_.clear();
}

bool Reader::fail_at(size_t index, std::string message, bool syntax, Syntax code) {
  if (failed_) return false;
  failed_ = true;
  syntax_ = syntax;
  code_ = code;
  message_ = std::move(message);
  placed_ = false;
  if (index != SIZE_MAX) {
    size_t line = 1;
    size_t line_start = 0;
    for (const char* p = text_; (p = static_cast<const char*>(
                                     std::memchr(p, '\n', index - static_cast<size_t>(p - text_))));
         ++p) {
      ++line;
      line_start = static_cast<size_t>(p - text_) + 1;
    }
    fmt::format_to(std::back_inserter(message_), " at line {} column {}", line, index - line_start);
    placed_ = true;
  }
  return false;
}

bool Reader::syntax_error(Syntax code) {
  return fail_at(pos_, std::string(syntax_message(code)), true, code);
}

bool Reader::syntax_error_peek(Syntax code) {
  return fail_at(pos_ + 1 < size_ ? pos_ + 1 : size_, std::string(syntax_message(code)), true,
                 code);
}

bool Reader::data_error(std::string message) {
  return fail_at(SIZE_MAX, std::move(message), false, Syntax::kEofWhileParsingValue);
}

bool Reader::data_error_here(std::string message) {
  data_error(std::move(message));
  place_error();
  return false;
}

void Reader::place_error() {
  if (!failed_ || placed_) return;
  std::string message = std::move(message_);
  bool syntax = syntax_;
  Syntax code = code_;
  failed_ = false;
  fail_at(pos_, std::move(message), syntax, code);
}

// ---- Scanning

int Reader::peek() {
  while (pos_ < size_) {
    char c = text_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

bool Reader::enter() {
  if (depth_ >= kMaxDepth) return syntax_error_peek(Syntax::kRecursionLimitExceeded);
  ++depth_;
  return true;
}

bool Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingValue);
    if (text_[pos_++] != *rest) return syntax_error(Syntax::kExpectedSomeIdent);
  }
  return true;
}

bool Reader::parse_number(bool positive, size_t start, Number& out) {
  if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingValue);
  char c = text_[pos_++];
  uint64_t significand = 0;
  bool wide = false;     // more integer digits than 64 bits hold
  bool nonzero = false;  // some digit of the significand is not 0
  int64_t int_digits = 0;
  int64_t leading_fraction_zeros = 0;
  if (c == '0') {
    if (pos_ < size_ && is_digit(text_[pos_])) return syntax_error_peek(Syntax::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<uint64_t>(c - '0');
    nonzero = true;
    int_digits = 1;
    while (pos_ < size_ && is_digit(text_[pos_])) {
      auto d = static_cast<uint64_t>(text_[pos_] - '0');
      if (!wide) {
        if (significand > (UINT64_MAX - d) / 10) {
          wide = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++int_digits;
      ++pos_;
    }
  } else {
    return syntax_error(Syntax::kInvalidNumber);
  }
  bool is_float = wide;
  if (pos_ < size_ && text_[pos_] == '.') {
    ++pos_;
    size_t first = pos_;
    while (pos_ < size_ && is_digit(text_[pos_])) {
      if (!nonzero && text_[pos_] != '0') {
        nonzero = true;
        leading_fraction_zeros = static_cast<int64_t>(pos_ - first);
      }
      ++pos_;
    }
    if (pos_ == first) {
      return syntax_error_peek(pos_ < size_ ? Syntax::kInvalidNumber
                                            : Syntax::kEofWhileParsingValue);
    }
    is_float = true;
  }
  bool exp_positive = true;
  int64_t exp = 0;
  if (pos_ < size_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size_ && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_positive = text_[pos_] == '+';
      ++pos_;
    }
    if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingValue);
    char e = text_[pos_++];
    if (!is_digit(e)) return syntax_error(Syntax::kInvalidNumber);
    exp = e - '0';
    bool exp_wide = false;
    while (pos_ < size_ && is_digit(text_[pos_])) {
      int d = text_[pos_++] - '0';
      if (exp_wide) continue;
      if (exp > (INT32_MAX - d) / 10) {
        exp_wide = true;
        if (nonzero && exp_positive) return syntax_error(Syntax::kNumberOutOfRange);
      } else {
        exp = exp * 10 + d;
      }
    }
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::kUnsigned;
      out.u = significand;
    } else if (significand == 0) {
      out.kind = Number::kFloat;  // -0 is the double negative zero
      out.f = -0.0;
    } else if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      out.kind = Number::kSigned;
      out.i = static_cast<int64_t>(0 - significand);
    } else {
      out.kind = Number::kFloat;
      out.f = -static_cast<double>(significand);
    }
    return true;
  }
  double value = 0;
  auto res = std::from_chars(text_ + start, text_ + pos_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero.
    int64_t magnitude =
        (exp_positive ? exp : -exp) + (int_digits > 0 ? int_digits : -leading_fraction_zeros);
    if (nonzero && magnitude > 0) return syntax_error(Syntax::kNumberOutOfRange);
    value = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || res.ptr != text_ + pos_) {
    return syntax_error(Syntax::kInvalidNumber);
  }
  out.kind = Number::kFloat;
  out.f = value;
  return true;
}

bool Reader::hex4(uint32_t& out) {
  if (pos_ + 4 > size_) {
    pos_ = size_;
    return syntax_error(Syntax::kEofWhileParsingString);
  }
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(text_[pos_++]);
    if (v < 0) return syntax_error(Syntax::kInvalidEscape);
    n = (n << 4) | static_cast<uint32_t>(v);
  }
  out = n;
  return true;
}

bool Reader::parse_escape() {
  if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingString);
  char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      scratch_.push_back(c);
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u': {
      uint32_t n1;
      if (!hex4(n1)) return false;
      if (n1 >= 0xdc00 && n1 <= 0xdfff) {
        return syntax_error(Syntax::kLoneLeadingSurrogateInHexEscape);
      }
      uint32_t cp = n1;
      if (n1 >= 0xd800 && n1 <= 0xdbff) {
        for (char expected : {'\\', 'u'}) {
          if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingString);
          if (text_[pos_++] != expected) return syntax_error(Syntax::kUnexpectedEndOfHexEscape);
        }
        uint32_t n2;
        if (!hex4(n2)) return false;
        if (n2 < 0xdc00 || n2 > 0xdfff) {
          return syntax_error(Syntax::kLoneLeadingSurrogateInHexEscape);
        }
        cp = (((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
      }
      append_utf8(cp, scratch_);
      return true;
    }
    default:
      return syntax_error(Syntax::kInvalidEscape);
  }
}

bool Reader::parse_str(std::string_view& out) {
  size_t start = pos_;
  bool multibyte = false;
  bool copied = false;
  for (;;) {
    uint8_t cls = 0;
    while (pos_ < size_) {
      cls = kStringClass[static_cast<unsigned char>(text_[pos_])];
      if (cls == 0) {
        ++pos_;
      } else if (cls == 4) {
        multibyte = true;
        ++pos_;
      } else {
        break;
      }
    }
    if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingString);
    if (cls == 1) {
      if (copied) {
        scratch_.append(text_ + start, pos_ - start);
        out = scratch_;
      } else {
        out = std::string_view(text_ + start, pos_ - start);
      }
      ++pos_;
      if (multibyte && !is_valid_utf8(out)) return syntax_error(Syntax::kInvalidUnicodeCodePoint);
      return true;
    }
    if (cls == 2) {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(text_ + start, pos_ - start);
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return syntax_error(Syntax::kControlCharacterWhileParsingString);
  }
}

bool Reader::skip_escape() {
  if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingString);
  switch (text_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      uint32_t ignored;
      return hex4(ignored);
    }
    default:
      return syntax_error(Syntax::kInvalidEscape);
  }
}

bool Reader::skip_str() {
  for (;;) {
    uint8_t cls = 0;
    while (pos_ < size_) {
      cls = kStringClass[static_cast<unsigned char>(text_[pos_])];
      if (cls == 0 || cls == 4) {
        ++pos_;
      } else {
        break;
      }
    }
    if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingString);
    ++pos_;
    if (cls == 1) return true;
    if (cls == 2) {
      if (!skip_escape()) return false;
      continue;
    }
    return syntax_error(Syntax::kControlCharacterWhileParsingString);
  }
}

// Numbers that are read over are checked for their form only (never out of range).
bool Reader::skip_number() {
  if (pos_ >= size_) return syntax_error(Syntax::kInvalidNumber);
  char c = text_[pos_++];
  if (c == '0') {
    if (pos_ < size_ && is_digit(text_[pos_])) return syntax_error_peek(Syntax::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
  } else {
    return syntax_error(Syntax::kInvalidNumber);
  }
  if (pos_ < size_ && text_[pos_] == '.') {
    ++pos_;
    size_t first = pos_;
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
    if (pos_ == first) return syntax_error_peek(Syntax::kInvalidNumber);
  }
  if (pos_ < size_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size_ && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size_) return syntax_error(Syntax::kInvalidNumber);
    if (!is_digit(text_[pos_++])) return syntax_error(Syntax::kInvalidNumber);
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
  }
  return true;
}

// ---- Values

std::string Reader::unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned:
      return unexpected_unsigned(n.u);
    case Number::kSigned:
      return unexpected_signed(n.i);
    case Number::kFloat:
      break;
  }
  return unexpected_float(n.f);
}

bool Reader::invalid_type_ahead(std::string_view expected) {
  int c = peek();
  std::string unexpected;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      unexpected = unexpected_bool(true);
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      unexpected = unexpected_bool(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      size_t start = pos_;
      bool positive = c != '-';
      if (!positive) ++pos_;
      Number n;
      if (!parse_number(positive, start, n)) return false;
      unexpected = unexpected_number(n);
      break;
    }
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_str(s)) return false;
      unexpected = unexpected_string(s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      return syntax_error_peek(Syntax::kExpectedSomeValue);
  }
  return data_error_here(invalid_type(unexpected, expected));
}

bool Reader::read_null(bool& is_null) {
  is_null = false;
  if (peek() != 'n') return !failed_;
  ++pos_;
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

bool Reader::read_scalar_number(Number& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  size_t start = pos_;
  if (c == '-') {
    ++pos_;
    return parse_number(false, start, out);
  }
  if (c >= '0' && c <= '9') return parse_number(true, start, out);
  return invalid_type_ahead(expected);
}

bool Reader::read_i64(int64_t& out, std::string_view expected) {
  Number n;
  if (!read_scalar_number(n, expected)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      if (n.u > static_cast<uint64_t>(INT64_MAX)) {
        return data_error_here(invalid_value(unexpected_unsigned(n.u), expected));
      }
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::kSigned:
      out = n.i;
      return true;
    case Number::kFloat:
      break;
  }
  return data_error_here(invalid_type(unexpected_float(n.f), expected));
}

bool Reader::read_f64(double& out, std::string_view expected) {
  Number n;
  if (!read_scalar_number(n, expected)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      out = static_cast<double>(n.u);
      return true;
    case Number::kSigned:
      out = static_cast<double>(n.i);
      return true;
    case Number::kFloat:
      out = n.f;
      return true;
  }
  return true;
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_ahead(expected);
}

bool Reader::read_str(std::string_view& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '"') return invalid_type_ahead(expected);
  ++pos_;
  return parse_str(out);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view s;
  if (!read_str(s, expected)) return false;
  out.assign(s);
  return true;
}

bool Reader::read_array_body(Json& out) {
  out = Json::array();
  auto& elements = out.get_ref<Json::array_t&>();
  SeqAccess seq(*this);
  bool ok = true;
  while (seq.next()) {
    elements.emplace_back();
    if (!read_value(elements.back())) {
      ok = false;
      break;
    }
  }
  return end_seq(ok && !failed_);
}

bool Reader::read_object_body(Json& out) {
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  MapAccess map(*this);
  bool ok = true;
  std::string_view key_text;
  while (map.next_key(key_text)) {
    // Members mostly arrive in order, so the hint at the end is usually right; a repeated key
    // finds its slot and gets the later value.
    auto it = members.emplace_hint(members.end(), std::string(key_text), nullptr);
    if (!map.colon() || !read_value(it->second)) {
      ok = false;
      break;
    }
  }
  return end_map(ok && !failed_);
}

bool Reader::read_value(Json& out) {
  int c = peek();
  switch (c) {
    case -1:
      return syntax_error_peek(Syntax::kEofWhileParsingValue);
    case 'n':
      ++pos_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++pos_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++pos_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_str(s)) return false;
      out = Json(Json::value_t::string);
      out.get_ref<Json::string_t&>().assign(s);
      return true;
    }
    case '[':
      if (!enter()) return false;
      ++pos_;
      return read_array_body(out);
    case '{':
      if (!enter()) return false;
      ++pos_;
      return read_object_body(out);
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t start = pos_;
    bool positive = c != '-';
    if (!positive) ++pos_;
    Number n;
    if (!parse_number(positive, start, n)) return false;
    switch (n.kind) {
      case Number::kUnsigned:
        out = n.u;
        break;
      case Number::kSigned:
        out = n.i;
        break;
      case Number::kFloat:
        out = n.f;
        break;
    }
    return true;
  }
  return syntax_error_peek(Syntax::kExpectedSomeValue);
}

bool Reader::read_object(Json& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '{') return invalid_type_ahead(expected);
  if (!enter()) return false;
  ++pos_;
  return read_object_body(out);
}

bool Reader::skip_value() {
  // Iterative, with the frames of the enclosing arrays and objects on a small stack.
  char stack[kMaxDepth];
  int top = 0;
  char enclosing = 0;
  for (;;) {
    int c = peek();
    char frame = 0;
    switch (c) {
      case -1:
        return syntax_error_peek(Syntax::kEofWhileParsingValue);
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++pos_;
        if (!skip_number()) return false;
        break;
      case '"':
        ++pos_;
        if (!skip_str()) return false;
        break;
      case '[':
      case '{':
        if (depth_ + top + (enclosing ? 1 : 0) >= kMaxDepth) {
          return syntax_error_peek(Syntax::kRecursionLimitExceeded);
        }
        if (enclosing) stack[top++] = enclosing;
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (!skip_number()) return false;
          break;
        }
        return syntax_error_peek(Syntax::kExpectedSomeValue);
    }
    bool accept_comma;
    char current;
    if (frame) {
      accept_comma = false;
      current = frame;
    } else if (enclosing) {
      accept_comma = true;
      current = enclosing;
      enclosing = 0;
    } else if (top > 0) {
      accept_comma = true;
      current = stack[--top];
    } else {
      return true;
    }
    for (;;) {
      int d = peek();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && current == '[') || (d == '}' && current == '{')) {
        ++pos_;
        if (top == 0) return true;
        current = stack[--top];
        accept_comma = true;
        continue;
      }
      if (d < 0) {
        return syntax_error_peek(current == '[' ? Syntax::kEofWhileParsingList
                                                : Syntax::kEofWhileParsingObject);
      }
      if (accept_comma) {
        return syntax_error_peek(current == '[' ? Syntax::kExpectedListCommaOrEnd
                                                : Syntax::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    if (current == '{') {
      int d = peek();
      if (d < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
      if (d != '"') return syntax_error_peek(Syntax::kKeyMustBeAString);
      ++pos_;
      if (!skip_str()) return false;
      d = peek();
      if (d < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
      if (d != ':') return syntax_error_peek(Syntax::kExpectedColon);
      ++pos_;
    }
    enclosing = current;
  }
}

// ---- Containers

bool Reader::begin_struct(std::string_view expected, bool& is_map) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '{' && c != '[') return invalid_type_ahead(expected);
  if (!enter()) return false;
  ++pos_;
  is_map = c == '{';
  return true;
}

bool Reader::begin_map(std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '{') return invalid_type_ahead(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

bool Reader::begin_seq(std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '[') return invalid_type_ahead(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

// The closing steps run even after a failure: the white space and the bracket they read over
// decide where a pending data error is placed.
bool Reader::end_map(bool ok) {
  --depth_;
  int c = peek();
  if (!ok || failed_) {
    if (c == '}') ++pos_;
    place_error();
    return false;
  }
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return syntax_error_peek(Syntax::kTrailingComma);
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
  return syntax_error_peek(Syntax::kTrailingCharacters);
}

bool Reader::end_seq(bool ok) {
  --depth_;
  int c = peek();
  if (!ok || failed_) {
    if (c == ']') {
      ++pos_;
    } else if (c == ',') {
      ++pos_;
      peek();
    }
    place_error();
    return false;
  }
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    return syntax_error_peek(peek() == ']' ? Syntax::kTrailingComma : Syntax::kTrailingCharacters);
  }
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingList);
  return syntax_error_peek(Syntax::kTrailingCharacters);
}

bool Reader::finish() {
  if (failed_) return false;
  if (peek() >= 0) return syntax_error_peek(Syntax::kTrailingCharacters);
  return true;
}

bool Reader::next_key(bool& first, std::string_view& key) {
  if (failed_) return false;
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return syntax_error_peek(Syntax::kEofWhileParsingObject);
  } else if (first) {
    first = false;
  } else {
    return syntax_error_peek(Syntax::kExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    ++pos_;
    return parse_str(key);
  }
  if (c == '}') return syntax_error_peek(Syntax::kTrailingComma);
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  return syntax_error_peek(Syntax::kKeyMustBeAString);
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
  return syntax_error_peek(Syntax::kExpectedColon);
}

bool Reader::next_element(bool& first) {
  if (failed_) return false;
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return syntax_error_peek(Syntax::kEofWhileParsingList);
  } else if (first) {
    first = false;
  } else {
    return syntax_error_peek(Syntax::kExpectedListCommaOrEnd);
  }
  if (c == ']') return syntax_error_peek(Syntax::kTrailingComma);
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  return true;
}

}  // namespace qx::models::json

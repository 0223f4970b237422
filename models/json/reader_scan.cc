// Lexical scanning of the pull reader: numbers, strings and escapes, read or skipped.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/utf8.h"

namespace qx::models::json {
namespace {

// Classes of bytes inside a string: 0 plain ASCII, 1 '"', 2 '\', 3 a control character,
// 4 a byte of a multi-byte character.
constexpr std::array<uint8_t, 256> make_string_table() {
  // The zero fill makes plain the default, so the space and 0x7f need no line of their own.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}
constexpr std::array<uint8_t, 256> kStringClass = make_string_table();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 tests before it shifts the value in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects no surrogate and nothing above 0x10ffff; parse_escape rules both out, so the bytes
// appended are well-formed UTF-8. For 0xe9 the second branch gives c3 a9, for 0x1f600 the last
// gives f0 9f 98 80.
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

// Consumes white space but not the byte it returns, so a second call gives the same answer; -1
// stands for the end of the input.
int Reader::peek() {
  while (pos_ < size_) {
    char c = text_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      // Without the cast, a byte 0xff would equal the -1 of the end where char is signed.
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// Callers run this while the opening bracket is still unread, so at the limit the reader stops in
// front of the bracket and depth_ is unchanged.
bool Reader::enter() {
  if (depth_ >= max_depth_) return syntax_error_peek(Syntax::kRecursionLimitExceeded);
  ++depth_;
  return true;
}

// The caller has consumed the first letter. What follows the word is not looked at: of "nullx" the
// x is left for the next read.
bool Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ >= size_) return syntax_error(Syntax::kEofWhileParsingValue);
    if (text_[pos_++] != *rest) return syntax_error(Syntax::kExpectedSomeIdent);
  }
  return true;
}

// Expects pos_ at the first digit and `start` at the sign, or at that digit if there is none. One
// pass checks the JSON form and gathers the integer value; only a fraction, an exponent or an
// integer too wide for 64 bits sends the text through from_chars. `out` is set only on success.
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
        // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read, a
        // further 5 still fits (it gives UINT64_MAX), while a 6 makes the number wide and its
        // value is then taken from the text as a double.
        if (significand > (UINT64_MAX - d) / 10) {
          wide = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      // Counted for wide numbers too, since the range check at the end needs the full digit count.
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
      // Only a significand that is zero so far gets here: 0.001 records 2 zeros, 10.001 records
      // none.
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
      // Stops the exponent from growing past INT32_MAX; the remaining digits are still consumed so
      // that pos_ ends behind the number. A zero significand or a negative exponent goes on,
      // because the result is then zero and no error.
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
    } else if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      // -0 too: written without fraction or exponent, it is the integer 0 (no stored form
      // holds it, the writer prints negative zero as -0.0).
      out.kind = Number::kSigned;
      // Negates in unsigned arithmetic, where 2^63 is representable: -9223372036854775808 becomes
      // INT64_MIN without signed overflow. One further down no longer fits and is kept as a
      // double.
      out.i = static_cast<int64_t>(0 - significand);
    } else {
      out.kind = Number::kFloat;
      out.f = -static_cast<double>(significand);
    }
    return true;
  }
  double value = 0;
  // Starts at the sign, so the value comes out already negated. The scan above fixed where the
  // number ends, and from_chars has to stop at that same place.
  auto res = std::from_chars(text_ + start, text_ + pos_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero.
    int64_t magnitude =
        (exp_positive ? exp : -exp) + (int_digits > 0 ? int_digits : -leading_fraction_zeros);
    // The result code is the same for too large and too small, so the decimal magnitude decides.
    // 1e400 gives 400 + 1 = 401, an error; 0.001e-400 gives -400 - 2 = -402, which reads as zero
    // with its sign kept.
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

// Runs with the backslash consumed and appends the decoded character to scratch_, which parse_str
// has cleared at the first escape of the string.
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
        // Each half carries ten bits: d83d and de00 give 0x3d << 10 | 0x200 = 0xf600, plus 0x10000
        // is 0x1f600.
        cp = (((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
      }
      append_utf8(cp, scratch_);
      return true;
    }
    default:
      return syntax_error(Syntax::kInvalidEscape);
  }
}

// Expects the opening quote to be consumed. Without escapes `out` points into the input and
// nothing is copied; after an escape it points into scratch_, and the next string with an escape
// overwrites it.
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
      // Adds the bytes since the last escape. For a\nb the scratch gets "a", the line feed, then
      // "b" here.
      if (copied) {
        scratch_.append(text_ + start, pos_ - start);
        out = scratch_;
      } else {
        out = std::string_view(text_ + start, pos_ - start);
      }
      ++pos_;
      // Checked once over the whole string, and only if a raw byte from 0x80 up was seen, as
      // escapes produce valid UTF-8 themselves.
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

// Finds the closing quote without building the string, so scratch_ and the views into it stay as
// they are.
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
  // skip_value consumes a '-' before the call but leaves a leading digit unread, so the first byte
  // taken here is a digit in either case.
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

}  // namespace qx::models::json

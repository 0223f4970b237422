/*
 * Words the decode errors and quotes the strings that appear inside them. A reader first names the
 * offending value through one of the unexpected_* functions, then hands that text with its own
 * expectation to invalid_type or invalid_value; unexpected_value makes the choice by the type a
 * generic value holds. String values pass through append_debug_quote, which walks the text one
 * code point at a time, so line breaks and control characters reach a message only as escapes. No
 * state is kept between calls, and positions are not part of these texts: json::Reader appends
 * them when it places an error.
 */
#include "models/json/messages.h"

#include <fmt/format.h>

#include "models/json/number_text.h"
#include "models/json/utf8.h"

namespace qx::models::json {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view variant,
                            std::initializer_list<std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, expected ", variant);
  if (names.size() == 0) {
    out += "there are no variants";
  } else if (names.size() == 1) {
    out += fmt::format("`{}`", *names.begin());
  } else if (names.size() == 2) {
    out += fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  } else {
    out += "one of ";
    bool first = true;
    for (auto name : names) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("`{}`", name);
    }
  }
  return out;
}

std::string unexpected_unsigned(uint64_t value) { return fmt::format("integer `{}`", value); }
std::string unexpected_signed(int64_t value) { return fmt::format("integer `{}`", value); }
// Goes through json_number so that a float with a whole value still shows its point: 2.0 gives
// `2.0`, not the `2` that an integer would give.
std::string unexpected_float(double value) {
  return fmt::format("floating point `{}`", json_number(value));
}
std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_string(std::string_view value) { return "string " + debug_quote(value); }

// Each get matches the type tag just tested, so no number is converted on the way. The default
// case takes the tags not listed, such as binary data.
std::string unexpected_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return unexpected_bool(value.get<bool>());
    case Json::value_t::number_unsigned:
      return unexpected_unsigned(value.get<uint64_t>());
    case Json::value_t::number_integer:
      return unexpected_signed(value.get<int64_t>());
    case Json::value_t::number_float:
      return unexpected_float(value.get<double>());
    case Json::value_t::string:
      return unexpected_string(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool is_invisible(char32_t cp) {
  return cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

// \u{hex}: lower-case digits, no leading zeros.
void append_code_escape(char32_t cp, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 15];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

}  // namespace

void append_debug_quote(std::string_view text, std::string& out, DebugQuote style) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    // A length of 0 means that no valid sequence starts at i. Only one byte is passed over, so
    // decoding resumes at the very next byte and valid text after a bad byte is kept.
    if (len == 0) {
      if (style == DebugQuote::kUnprintable) {
        out += "\\u{fffd}";
      } else {
        out.push_back(text[i]);
      }
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_control(cp) || (style == DebugQuote::kUnprintable && is_invisible(cp))) {
          append_code_escape(cp, out);
        } else {
          // Copies the original bytes of the code point instead of encoding it again.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text, DebugQuote style) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond this.
  out.reserve(text.size() + 2);
  append_debug_quote(text, out, style);
  return out;
}

}  // namespace qx::models::json

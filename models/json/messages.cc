#include "models/json/messages.h"

#include <fmt/format.h>

#include "models/json/number_text.h"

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
std::string unexpected_float(double value) {
  return fmt::format("floating point `{}`", json_number(value));
}
std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_string(std::string_view value) { return "string " + debug_quote(value); }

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

void append_debug_quote(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    bool escape = false;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      code = c;
      escape = true;
    } else if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
        code = next;
        escape = true;
        ++i;
      }
    }
    if (!escape) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += "\\u{";
    if (code >= 16) out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 15]);
    out.push_back('}');
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quote(text, out);
  return out;
}

}  // namespace qx::models::json

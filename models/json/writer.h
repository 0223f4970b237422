// The compact JSON writer: no white space, object members in the stored (ascending key) order,
// strings with the system's escapes, numbers in their kind (integers in decimal, doubles in the
// JSON number form of number_text.h, a non-finite double as null).
//
// String escapes: '"' and '\' get a backslash; U+0008, U+0009, U+000A, U+000C and U+000D are
// written \b \t \n \f \r; the other characters below U+0020 as \u00xx (lower-case hex); every
// other byte as is (no escape for '/' or U+007F, UTF-8 written as its bytes).
//
// A sink is any object with either append(std::string_view) and push_back(char) (std::string)
// or write(std::string_view) and put(char) (a buffered file writer). Writing cannot fail; a
// sink that can fail keeps its own error.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "models/json/number_text.h"
#include "models/json_value.h"

namespace qx::models::json {

template <class Out>
inline void append(Out& out, std::string_view s) {
  if constexpr (requires { out.append(s); }) {
    out.append(s);
  } else {
    out.write(s);
  }
}

template <class Out>
inline void append(Out& out, char c) {
  if constexpr (requires { out.push_back(c); }) {
    out.push_back(c);
  } else {
    out.put(c);
  }
}

namespace detail {

// 0: written as is; otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
inline constexpr std::array<char, 256> kEscape = make_escape_table();

}  // namespace detail

// The string as a JSON string, quotes included.
template <class Out>
void write_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  append(out, '"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    char esc = detail::kEscape[c];
    if (esc == 0) {
      ++p;
      continue;
    }
    if (p > run) append(out, std::string_view(run, static_cast<size_t>(p - run)));
    if (esc == 'u') {
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      append(out, std::string_view(buf, 6));
    } else {
      const char buf[2] = {'\\', esc};
      append(out, std::string_view(buf, 2));
    }
    run = ++p;
  }
  if (end > run) append(out, std::string_view(run, static_cast<size_t>(end - run)));
  append(out, '"');
}

template <class Out>
void write_int(Out& out, int64_t value) {
  char buf[24];
  append(out, std::string_view(buf, int_chars(value, buf)));
}

template <class Out>
void write_uint(Out& out, uint64_t value) {
  char buf[24];
  append(out, std::string_view(buf, uint_chars(value, buf)));
}

// The JSON number form of the double; null when not finite.
template <class Out>
void write_double(Out& out, double value) {
  char buf[kNumberBufferSize];
  append(out, std::string_view(buf, json_number_chars(value, buf)));
}

// A generic value. Binary values (never read from JSON) are written as null.
template <class Out>
void write_value(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      append(out, '{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) append(out, ',');
        first = false;
        write_string(out, key);
        append(out, ':');
        write_value(out, member);
      }
      append(out, '}');
      return;
    }
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      append(out, '[');
      bool first = true;
      for (const auto& element : elements) {
        if (!first) append(out, ',');
        first = false;
        write_value(out, element);
      }
      append(out, ']');
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::boolean:
      append(out, value.get<bool>() ? std::string_view("true") : std::string_view("false"));
      return;
    case Json::value_t::number_integer:
      write_int(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      write_uint(out, value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      write_double(out, value.get<double>());
      return;
    default:
      append(out, std::string_view("null"));
      return;
  }
}

// The compact text of a generic value.
std::string to_text(const Json& value);

}  // namespace qx::models::json

// The generic JSON value of the system and its kind-strict equality.
// Objects keep their members in ascending byte order of the keys (std::map); numbers keep their
// kind: unsigned (non-negative integers as read), signed (negative integers) or double.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qx::models {

using Json = nlohmann::json;

// Equality of two values of the same JSON type with equal content: strings byte for byte,
// arrays element by element, objects key by key; integers equal only to integers of equal value
// (signed and unsigned both count as integers), doubles only to doubles, so 1 and 1.0 differ.
bool json_equal(const Json& a, const Json& b);

// The error of every JSON reader of the system: the message text, with the position
// (" at line {} column {}") appended when read from JSON text. `kind` tells text that is not
// well-formed JSON (kSyntax: a syntax error, premature end, trailing characters, too deep)
// from well-formed JSON that does not fit the record (kData); the HTTP core answers them
// differently. Errors compare by message (the kind follows from it).
struct DecodeError {
  enum class Kind { kData, kSyntax };
  std::string message;
  Kind kind = Kind::kData;
  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.message == b.message;
  }
};

}  // namespace qx::models

// Formats as its message, the text that log lines and wrapped messages show.
template <>
struct fmt::formatter<qx::models::DecodeError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qx::models::DecodeError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

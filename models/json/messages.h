// The message texts of the JSON readers (the record readers and every reader built on
// json::Reader), so that all of them word their errors alike.
//
// Unexpected values are named as follows (the first part of "invalid type: {}, expected {}"
// and "invalid value: {}, expected {}"):
//   null                      null
//   true / false              boolean `true`
//   a non-negative integer    integer `5`
//   a negative integer        integer `-5`
//   any other number          floating point `1.5` (the JSON number form: `2.0`, `1e16`)
//   a string                  string "x" (debug_quote)
//   an array / an object      sequence / map
// The expectation is the reader's own text ("i64", "f64", "a string", "a map", "a sequence",
// "a boolean", "struct Event", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "models/json_value.h"

namespace qx::models::json {

std::string missing_field(std::string_view name);    // missing field `name`
std::string duplicate_field(std::string_view name);  // duplicate field `name`
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
// unknown variant `x`, expected `a` or `b` (one name: `a`; three or more: one of `a`, `b`, `c`)
std::string unknown_variant(std::string_view variant,
                            std::initializer_list<std::string_view> names);

std::string unexpected_unsigned(uint64_t value);
std::string unexpected_signed(int64_t value);
std::string unexpected_float(double value);
std::string unexpected_bool(bool value);
std::string unexpected_string(std::string_view value);
// The unexpected text of a generic value.
std::string unexpected_value(const Json& value);

// What a debug form escapes beyond the named escapes and the control characters.
enum class DebugQuote {
  // Nothing more: everything else as is, bytes that are not UTF-8 too.
  kControls,
  // Also the invisible format characters (U+00AD, U+200B..U+200F, U+2028..U+202E,
  // U+2060..U+2064, U+FEFF) as \u{hex}, and each byte that is not UTF-8 as \u{fffd}.
  kUnprintable,
};

// The text in double quotes as a debug form: '"' and '\' get a backslash; \t \r \n \0 by name;
// other control characters (C0, DEL and C1) as \u{hex} with lower-case digits; everything else
// as `style` says. The one quoting of strings inside messages and debug texts.
std::string debug_quote(std::string_view text, DebugQuote style = DebugQuote::kControls);
void append_debug_quote(std::string_view text, std::string& out,
                        DebugQuote style = DebugQuote::kControls);

}  // namespace qx::models::json

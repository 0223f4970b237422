// The four text forms of a double used across the system, all built from the shortest digits
// that read back as the same double (std::to_chars), with the point and exponent placed here:
//   json_number   JSON number form: 2.0, 1.5, 0.001, 1e16, 1.25e17, 1e-7, 0.0 ("null" when
//                 not finite; only the exponent form has no point)
//   token_number  the query lexer's Number(...) text: decimal with at least one fraction digit
//                 when zero or 1e-4 <= |x| < 1e16 (2.0, 0.0001), otherwise exponent (1e16, 1e-5)
//   plain_number  decimal without exponent and without a forced fraction: 1, 0.5, 10000000000,
//                 0.0000001, "inf", "-inf", "NaN"
//   fixed_number  exactly `digits` decimals, correctly rounded (fixed_number(9223372036.85, 0)
//                 is 9223372037)
// A negative value (negative zero included) has a leading '-'; NaN never has a sign.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::models::json {

// Room for json_number_chars and token_number_chars.
inline constexpr size_t kNumberBufferSize = 32;

// Each writes into `buf` (at least kNumberBufferSize bytes) and returns the length.
size_t json_number_chars(double value, char* buf);
size_t token_number_chars(double value, char* buf);

std::string json_number(double value);
std::string token_number(double value);
std::string plain_number(double value);
std::string fixed_number(double value, int digits);

// Decimal text of an integer.
size_t int_chars(int64_t value, char* buf);
size_t uint_chars(uint64_t value, char* buf);

}  // namespace qx::models::json

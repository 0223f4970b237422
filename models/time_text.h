// Text forms of instants: the lenient and strict RFC 3339 readers and the writers.
#pragma once

#include <string>
#include <string_view>

#include "models/instant.h"
#include "platform/result.h"

namespace qx::models {

// The lenient reader of event timestamps and bucket instants ("2024-05-01 10:00:00 UTC",
// white space allowed around the numbers). The error is the date-and-time message, e.g.
// "trailing input".
Result<Instant, std::string> parse_time_lenient(std::string_view text);
// The strict RFC 3339 date-time with an offset; nothing on any failure.
std::optional<Instant> parse_time_strict(std::string_view text);

// "2024-05-01T00:00:00.123Z": the fraction has 0, 3, 6 or 9 digits by the nanosecond part.
void write_time_z(Instant t, std::string& out);
std::string time_z(Instant t);
// The same instant ending in "+00:00".
void write_time_offset(Instant t, std::string& out);
std::string time_offset(Instant t);

}  // namespace qx::models

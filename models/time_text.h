// Text forms of instants: the lenient and strict RFC 3339 readers and the writers.
//
// Readers convert the offset to UTC and never allocate on success. Grammar of the lenient
// reader (ws = ASCII white space: space, \t, \n, \v, \f, \r):
//   ws* year ws* '-' ws* month ws* '-' ws* day ('T'|'t'|' ') ws* hour ws* ':' ws* minute ws* ':'
//   ws* second ['.' digit+] ws* offset ws*
//   year: 1..4 digits, or '+'/'-' and any number of digits; month, day, hour, minute,
//   second: 1..2 digits; offset: "UTC" (any case) | 'Z' | 'z' |
//   ('+'|'-'|U+2212) 2 digits [':' | ws+] [0-5] digit.
// Grammar of the strict reader (RFC 3339 date-time, nothing else):
//   4 digits '-' 2 digits '-' 2 digits ('T'|'t'|' ') 2 ':' 2 ':' 2 ['.' digit+]
//   ('Z'|'z'|('+'|'-'|U+2212) 2 digits ':' 2 digits)
// In both, only the first nine fraction digits count; further digits are read and ignored.
// Second 60 is a leap second, held as second 59 with a nanosecond part of 1e9 or more.
//
// Failure messages (the first failure met, reading from the left):
//   "premature end of input"            the text ends where a field, a separator or the offset
//                                       is due (a missing offset included); the strict reader
//                                       also when the text is shorter than a date and a time
//                                       (19 bytes), whatever it holds
//   "input contains invalid characters" a character out of place: a letter for a digit, a
//                                       missing or wrong separator, too many digits in a field,
//                                       white space where the strict reader allows none, a
//                                       '.' without digits, an offset without ':' (strict), an
//                                       offset minute starting with 6..9 (lenient)
//   "input is out of range"             a field beyond its range, checked as soon as it is read:
//                                       month 0 or 13, a day that the month lacks (Feb 30,
//                                       Apr 31, day 0), hour 24, minute 60, second 61, offset
//                                       hours 24 or more, offset minutes 60 or more (strict),
//                                       a year outside -262144..262143; also an instant that
//                                       the offset moves outside that range of years
//   "trailing input"                    anything but white space (lenient) or anything at all
//                                       (strict) after the offset
// "no possible date and time matching input" and "input is not enough for unique date and
// time" belong to the same family of messages but never arise here: every field is required
// and given once, so fields can neither conflict nor be missing; a date that does not exist is
// a day out of its month's range.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/instant.h"
#include "models/json_value.h"
#include "platform/result.h"

namespace qx::models {

// The lenient reader of event timestamps and bucket instants ("2024-05-01 10:00:00 UTC",
// white space allowed around the numbers). Error: kData with the date-and-time message, e.g.
// "trailing input".
Result<Instant, DecodeError> parse_time_lenient(std::string_view text);
// The strict RFC 3339 date-time with an offset; errors as parse_time_lenient.
Result<Instant, DecodeError> parse_time_rfc3339(std::string_view text);
// The strict RFC 3339 date-time with an offset; nothing on any failure.
std::optional<Instant> parse_time_strict(std::string_view text);

// "2024-05-01T00:00:00.123Z": the fraction has 0, 3, 6 or 9 digits by the nanosecond part.
// A year outside 0..9999 is written with its sign and at least four digits.
void write_time_z(Instant t, std::string& out);
std::string time_z(Instant t);
// The same instant ending in "+00:00".
void write_time_offset(Instant t, std::string& out);
std::string time_offset(Instant t);

}  // namespace qx::models

// Readers of the event forms against a json::Reader, for records that hold events (buckets,
// export bundles) and for other readers built on json::Reader.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "models/event.h"
#include "models/instant.h"
#include "models/json/reader.h"
#include "models/json_value.h"

namespace qx::models::json {

// The expectation of every instant read from JSON.
inline constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

// An event in its map or sequence form; `out` is a fresh event.
bool read_event(Reader& reader, Event& out);
// A lenient list (a JSON array); malformed text inside it is printed on standard output.
bool read_try_vec(Reader& reader, TryVec& out);
// The same list, each element handed to `visit` with the offset of the reader's text at which
// it begins, instead of being kept.
bool read_try_vec_visiting(Reader& reader,
                           const std::function<void(ParseOutcome&&, size_t)>& visit);
// One element of a lenient list, as read_try_vec reads it.
bool read_try_vec_element(Reader& reader, ParseOutcome& out);
// A JSON string read by the lenient time reader.
bool read_time(Reader& reader, Instant& out);
// null or a time.
bool read_optional_time(Reader& reader, std::optional<Instant>& out);

// Event::from_value: the error message (without position), or nothing.
std::optional<std::string> event_from_value(const Json& value, Event& out);
// The same, moving the data out of `value` on success (on failure `value` stays whole).
std::optional<std::string> event_from_value_taking(Json& value, Event& out);

}  // namespace qx::models::json

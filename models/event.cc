/*
 * Builds the JSON and debug forms of an event and converts between JSON seconds and a nanosecond
 * span. Both serialize overloads and the list writer pass events to json::write_event, so the text
 * layout has one source, while to_value assembles the same four keys as a generic value.
 * from_seconds works the other way: the event readers call it and take its error message as their
 * own.
 */
#include "models/event.h"

#include <cmath>

#include "models/json/event_writer.h"
#include "models/json/number_text.h"
#include "models/json/writer.h"
#include "models/time_text.h"

namespace qx::models {

Instant Event::endtime() const { return timestamp + duration; }

bool Event::eq(const Event& other) const {
  return timestamp == other.timestamp && duration == other.duration && json_equal(data, other.data);
}

void Event::serialize(std::string& out) const { json::write_event(out, *this); }

std::string Event::serialize() const {
  std::string out;
  out.reserve(128);
  json::write_event(out, *this);
  return out;
}

Json Event::to_value() const {
  Json out = Json::object();
  if (id) {
    // Non-negative ids are stored as unsigned and negative ones as signed: 5 becomes an unsigned
    // number, -5 a signed one. value_i64 in the reader accepts both kinds.
    out["id"] = *id >= 0 ? Json(static_cast<uint64_t>(*id)) : Json(*id);
  } else {
    out["id"] = nullptr;
  }
  out["timestamp"] = time_z(timestamp);
  // Before "::" the lookup ignores variables, so this names the namespace although the argument is
  // the field.
  double seconds = duration::seconds(duration);
  out["duration"] = std::isfinite(seconds) ? Json(seconds) : Json(nullptr);
  out["data"] = data;
  return out;
}

std::string Event::debug() const {
  std::string out = "Event { id: ";
  if (id) {
    out += "Some(" + std::to_string(*id) + ")";
  } else {
    out += "None";
  }
  out += ", timestamp: ";
  write_time_z(timestamp, out);
  out += ", duration: ";
  out += duration.debug();
  out += ", data: ";
  json::write_value(out, data);
  out += " }";
  return out;
}

void serialize_event_list(const std::vector<Event>& events, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& event : events) {
    if (!first) out.push_back(',');
    first = false;
    json::write_event(out, event);
  }
  out.push_back(']');
}

namespace duration {

double seconds(Span span) { return span.seconds(); }

void serialize(Span span, std::string& out) { json::write_double(out, seconds(span)); }

Result<Span, DecodeError> from_seconds(double seconds) {
  // 2^63 is the double nearest to the largest nanosecond count.
  constexpr double kLimit = 9223372036854775808.0;
  double nanos = std::round(seconds * 1e9);  // halves away from zero
  // Tested before the cast below, because converting an out-of-range double to int64_t is
  // undefined. A finite input whose product overflows to infinity is caught by the limit.
  if (!std::isfinite(seconds) || std::fabs(nanos) > kLimit) {
    return Err(DecodeError{"duration " + json::plain_number(seconds) +
                           " s is not finite or out of range (at most ±" +
                           json::fixed_number(kLimit / 1e9, 0) + " s)"});
  }
  // Exactly 2^63 passes the range test but does not fit, so it becomes INT64_MAX; -2^63 fits and
  // is cast directly.
  int64_t n = nanos >= kLimit ? INT64_MAX : static_cast<int64_t>(nanos);
  return Span::from_nanos(n);
}

}  // namespace duration

}  // namespace qx::models

// Event: the unit of everything the system records, with its exact JSON forms.
// A value type; readers return an error value and never a partial event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/instant.h"
#include "models/json_value.h"
#include "models/span.h"
#include "platform/result.h"

namespace qx::models {

struct Event {
  std::optional<int64_t> id;
  Instant timestamp;
  Span duration;
  Json data = Json::object();  // always an object

  // timestamp + duration (saturating at the ends of the instant range).
  Instant endtime() const;

  // Equal timestamps, durations and data (kind-strict); the id is not compared.
  bool eq(const Event& other) const;
  friend bool operator==(const Event& a, const Event& b) { return a.eq(b); }

  // Compact JSON form: {"id":…,"timestamp":…,"duration":…,"data":…}.
  void serialize(std::string& out) const;
  std::string serialize() const;
  Json to_value() const;

  static Result<Event, DecodeError> deserialize(std::string_view json_text);
  static Result<Event, DecodeError> from_value(const Json& value);

  // "Event { id: …, timestamp: …, duration: …, data: … }"
  std::string debug() const;
};

// A strict list of events: a JSON array whose first bad element fails the whole list.
Result<std::vector<Event>, DecodeError> deserialize_event_list(std::string_view json_text);
void serialize_event_list(const std::vector<Event>& events, std::string& out);

// One element of a lenient list.
struct ParseOutcome {
  struct Parsed {
    Event event;
  };
  struct Unparsed {
    Json value;
  };
  struct NotPresent {};
  std::variant<Parsed, Unparsed, NotPresent> value;
};

// A lenient list of events: well-formed elements that are not events are kept aside and
// dropped when the events are taken out.
struct TryVec {
  std::vector<ParseOutcome> inner;

  static Result<TryVec, DecodeError> deserialize(std::string_view json_text);
  std::vector<Event> into_events() &&;
  std::vector<Event> events() const;  // copies of the parsed events, in order
  void serialize(std::string& out) const;
  std::string debug() const;
};

namespace duration {
double seconds(Span span);
// The JSON number form of a span (null when not finite).
void serialize(Span span, std::string& out);
Result<Span, DecodeError> from_seconds(double seconds);  // the reader's conversion and message
}  // namespace duration

}  // namespace qx::models

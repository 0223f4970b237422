// TimeInterval: a period of time written as two RFC 3339 times joined by a slash, and the
// query request Query. Value types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/event.h"
#include "models/instant.h"
#include "models/json_value.h"
#include "models/span.h"
#include "platform/result.h"

namespace qx::models {

struct TimeInterval {
  Instant start;
  Instant end;

  // Exactly one slash between two strict RFC 3339 date-times with offsets; nothing otherwise.
  static std::optional<TimeInterval> parse(std::string_view text);
  // Both instants in RFC 3339 with the offset +00:00.
  std::string to_string() const;
  Span duration() const { return end - start; }
  // The union of two overlapping or touching intervals; nothing when there is a gap.
  static std::optional<TimeInterval> union_of(const TimeInterval& a, const TimeInterval& b);
  static TimeInterval from_event(const Event& event) {
    return TimeInterval{event.timestamp, event.endtime()};
  }
  static Result<TimeInterval, DecodeError> deserialize(std::string_view json_text);

  friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

// A JSON array of intervals, each read as by TimeInterval::deserialize; the first failing
// element fails the list.
Result<std::vector<TimeInterval>, DecodeError> deserialize_time_intervals(
    std::string_view json_text);

struct Query {
  std::vector<TimeInterval> timeperiods;
  std::vector<std::string> query;
  static Result<Query, DecodeError> deserialize(std::string_view json_text);
};

}  // namespace qx::models

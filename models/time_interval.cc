// The JSON readers of TimeInterval and Query, and the union of intervals. The text form
// (parse, to_string) is in time_interval_text.cc.
#include "models/time_interval.h"

#include <string>
#include <utility>

#include "models/json/messages.h"
#include "models/json/reader.h"
#include "platform/log.h"

namespace qx::models {
namespace {

using json::MapAccess;
using json::Reader;
using json::SeqAccess;

constexpr std::string_view kIntervalExpected =
    "an string in ISO timeinterval format (such as "
    "2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00)";

// Reads one string and parses it as an interval. `out` is assigned only on success; text that does
// not parse is logged and turned into a data error that carries the text and the expected form.
bool read_interval(Reader& r, TimeInterval& out) {
  std::string_view text;
  if (!r.read_str(text, kIntervalExpected)) return false;
  if (auto interval = TimeInterval::parse(text)) {
    out = *interval;
    return true;
  }
  qx::log::warn("qx_models::timeinterval", "ParseError");
  return r.data_error_here(json::invalid_value(json::unexpected_string(text), kIntervalExpected));
}

// Passes read_interval as the element reader, so list elements follow the same rules and give the
// same errors as a single interval.
bool read_interval_list(Reader& r, std::vector<TimeInterval>& out) {
  return json::read_list(r, out, read_interval);
}

bool read_lines(Reader& r, std::vector<std::string>& out) {
  return json::read_list(r, out, [](Reader& r, std::string& line) { return r.read_string(line); });
}

// Reads the object form of a query. The two known keys may come in either order, values of other
// keys are skipped, and a known key given twice is an error even if both values agree.
bool read_query_map(Reader& r, Query& q) {
  MapAccess map(r);
  bool seen_periods = false;
  bool seen_query = false;
  std::string_view key;
  while (map.next_key(key)) {
    if (key == "timeperiods") {
      // Checked before the value is read, so a repeated key cannot add to or replace the list
      // already in q.
      if (seen_periods) return r.data_error(json::duplicate_field("timeperiods"));
      seen_periods = true;
      if (!map.colon() || !read_interval_list(r, q.timeperiods)) return false;
    } else if (key == "query") {
      if (seen_query) return r.data_error(json::duplicate_field("query"));
      seen_query = true;
      if (!map.colon() || !read_lines(r, q.query)) return false;
    } else if (!map.colon() || !r.skip_value()) {
      return false;
    }
  }
  // The loop also ends when the reader has failed. That is told apart first, or a syntax error
  // would be reported as a missing field.
  if (r.failed()) return false;
  // With both fields absent, timeperiods is the one named.
  if (!seen_periods) return r.data_error(json::missing_field("timeperiods"));
  if (!seen_query) return r.data_error(json::missing_field("query"));
  return true;
}

// Reads the array form, where position decides the field: the intervals first, then the query
// lines. The number in each length error is the count of elements found before the array ended.
bool read_query_seq(Reader& r, Query& q) {
  constexpr std::string_view kLength = "struct Query with 2 elements";
  SeqAccess seq(r);
  if (!seq.next()) return r.data_error(json::invalid_length(0, kLength));
  if (!read_interval_list(r, q.timeperiods)) return false;
  if (!seq.next()) return r.data_error(json::invalid_length(1, kLength));
  return read_lines(r, q.query);
}

}  // namespace

// Touching counts as overlap: 10:00-11:00 and 11:00-12:00 give 10:00-12:00, while a second
// interval starting at 11:01 gives nothing. Taking the earlier start and the later end also covers
// one interval lying inside the other.
std::optional<TimeInterval> TimeInterval::union_of(const TimeInterval& a, const TimeInterval& b) {
  if (a.end >= b.start && b.end >= a.start) {
    return TimeInterval{a.start < b.start ? a.start : b.start, a.end > b.end ? a.end : b.end};
  }
  return std::nullopt;
}

Result<TimeInterval, DecodeError> TimeInterval::deserialize(std::string_view json_text) {
  return json::read_document<TimeInterval>(json_text, read_interval);
}

Result<std::vector<TimeInterval>, DecodeError> deserialize_time_intervals(
    std::string_view json_text) {
  return json::read_document<std::vector<TimeInterval>>(json_text, read_interval_list);
}

Result<Query, DecodeError> Query::deserialize(std::string_view json_text) {
  // Hands read_struct one reader for each accepted shape of the record, object and array.
  return json::read_document<Query>(json_text, [](Reader& r, Query& out) {
    return json::read_struct(r, "struct Query", out, read_query_map, read_query_seq);
  });
}

}  // namespace qx::models

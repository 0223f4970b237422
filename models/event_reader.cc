// The JSON readers of Event, the strict event list and TryVec.
#include "models/json/event_reader.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>

#include "models/event.h"
#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/time_text.h"

namespace qx::models {
namespace json {
namespace {

constexpr std::string_view kEventLength = "struct Event with 4 elements";

// The first four values index both kEventFieldNames and the seen array in read_event_map, so their
// order must match. kOther equals 4, one past the end of both.
enum EventField { kId, kTimestamp, kDuration, kData, kOther };
constexpr std::string_view kEventFieldNames[] = {"id", "timestamp", "duration", "data"};

// The length picks the single candidate name, so at most one comparison is made. The match is
// exact and case-sensitive.
EventField event_field(std::string_view key) {
  switch (key.size()) {
    case 2:
      return key == "id" ? kId : kOther;
    case 4:
      return key == "data" ? kData : kOther;
    case 8:
      return key == "duration" ? kDuration : kOther;
    case 9:
      return key == "timestamp" ? kTimestamp : kOther;
    default:
      return kOther;
  }
}

// A null clears the id, so null and a missing key both leave a fresh event without one.
bool read_id(Reader& r, std::optional<int64_t>& id) {
  bool is_null;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    id.reset();
    return true;
  }
  int64_t value;
  if (!r.read_i64(value)) return false;
  id = value;
  return true;
}

// Range and finiteness are judged by from_seconds, whose message becomes the reader's error, so
// stream and generic values fail with the same wording.
bool read_duration(Reader& r, Span& out) {
  double seconds;
  if (!r.read_f64(seconds)) return false;
  auto span = duration::from_seconds(seconds);
  if (!span) return r.data_error(std::move(span.error().message));
  out = *span;
  return true;
}

// Takes keys in any order. The timestamp and data are required; a missing id or duration leaves
// what the caller's event already held, which is nothing and zero for a fresh one. On failure the
// event may be partly filled.
bool read_event_map(Reader& r, Event& e) {
  MapAccess map(r);
  bool seen[4] = {false, false, false, false};
  std::string_view key;
  while (map.next_key(key)) {
    EventField field = event_field(key);
    // Unknown keys skip the duplicate check, since kOther would index past the array; they may
    // therefore repeat.
    if (field != kOther) {
      if (seen[field]) return r.data_error(duplicate_field(kEventFieldNames[field]));
      seen[field] = true;
    }
    if (!map.colon()) return false;
    bool ok = false;
    switch (field) {
      case kId:
        ok = read_id(r, e.id);
        break;
      case kTimestamp:
        ok = read_time(r, e.timestamp);
        break;
      case kDuration:
        ok = read_duration(r, e.duration);
        break;
      case kData:
        ok = r.read_object(e.data);
        break;
      case kOther:
        ok = r.skip_value();
        break;
    }
    if (!ok) return false;
  }
  // next_key returns false both at the closing brace and on malformed text. Without this test a
  // syntax error would go on to the missing-field checks.
  if (r.failed()) return false;
  if (!seen[kTimestamp]) return r.data_error(missing_field("timestamp"));
  if (!seen[kData]) return r.data_error(missing_field("data"));
  return true;
}

// Reads the positional form: id, timestamp, duration, data.
bool read_event_seq(Reader& r, Event& e) {
  SeqAccess seq(r);
  if (!seq.next()) return r.data_error(invalid_length(0, kEventLength));
  if (!read_id(r, e.id)) return false;
  if (!seq.next()) return r.data_error(invalid_length(1, kEventLength));
  if (!read_time(r, e.timestamp)) return false;
  // A list that ends here is not rejected for its duration, which keeps its default. It fails at
  // the data element instead, so an array of two is reported with length 3, as
  // event_from_value_inner also does.
  if (seq.next()) {
    if (!read_duration(r, e.duration)) return false;
  } else if (r.failed()) {
    return false;
  }
  if (!seq.next()) return r.data_error(invalid_length(3, kEventLength));
  return r.read_object(e.data);
}

// ---- From a generic value

std::string value_i64(const Json& v, std::optional<int64_t>& out) {
  // The value_ helpers return an empty string for success and the error message otherwise.
  switch (v.type()) {
    case Json::value_t::null:
      out.reset();
      return {};
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // Checked before the cast: 9223372036854775808 is one more than int64_t holds and would turn
      // negative.
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        return invalid_value(unexpected_unsigned(u), "i64");
      }
      out = static_cast<int64_t>(u);
      return {};
    }
    case Json::value_t::number_integer:
      out = v.get<int64_t>();
      return {};
    default:
      return invalid_type(unexpected_value(v), "i64");
  }
}

std::string value_time(const Json& v, Instant& out) {
  if (!v.is_string()) return invalid_type(unexpected_value(v), kTimeExpected);
  auto t = parse_time_lenient(v.get_ref<const Json::string_t&>());
  if (!t) return std::move(t.error().message);
  out = *t;
  return {};
}

// Integers are accepted as well as fractions, so 3 reads as 3.0 seconds.
std::string value_duration(const Json& v, Span& out) {
  if (!v.is_number()) return invalid_type(unexpected_value(v), "f64");
  auto span = duration::from_seconds(v.get<double>());
  if (!span) return std::move(span.error().message);
  out = *span;
  return {};
}

// Hands back a pointer instead of a copy, so the caller can choose to copy or move the data. It is
// valid only while the value it points into lives.
std::string value_data(const Json& v, const Json*& out) {
  if (!v.is_object()) return invalid_type(unexpected_value(v), "a map");
  out = &v;
  return {};
}

// Shared by the copying and the taking variant. The data pointer must be null on entry, because
// null is how a missing key is recognised, and it is set whenever the result is empty. The event
// is filled as members are met, so after an error it may hold some of them.
std::string event_from_value_inner(const Json& value, Event& e, const Json*& data) {
  std::string err;
  if (value.is_object()) {
    bool have_timestamp = false;
    // Members in the value's (ascending key) order, as a visitor meets them.
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      switch (event_field(key)) {
        case kId:
          err = value_i64(member, e.id);
          break;
        case kTimestamp:
          err = value_time(member, e.timestamp);
          have_timestamp = true;
          break;
        case kDuration:
          err = value_duration(member, e.duration);
          break;
        case kData:
          err = value_data(member, data);
          break;
        case kOther:
          break;
      }
      // The first error in key order wins: if both data and timestamp are bad, the message is
      // about data.
      if (!err.empty()) return err;
    }
    if (!have_timestamp) return missing_field("timestamp");
    if (data == nullptr) return missing_field("data");
    return {};
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    size_t n = elements.size();
    // Length checks alternate with element checks, so a bad early element is reported before a
    // missing later one. For [null, 7] the error is the type of the timestamp, not the length.
    if (n < 1) return invalid_length(0, kEventLength);
    if (err = value_i64(elements[0], e.id); !err.empty()) return err;
    if (n < 2) return invalid_length(1, kEventLength);
    if (err = value_time(elements[1], e.timestamp); !err.empty()) return err;
    if (n >= 3) {
      if (err = value_duration(elements[2], e.duration); !err.empty()) return err;
    }
    if (n < 4) return invalid_length(3, kEventLength);
    if (err = value_data(elements[3], data); !err.empty()) return err;
    // Surplus elements are reported only after the first four have been accepted.
    if (n > 4) return invalid_length(n, "fewer elements in array");
    return {};
  }
  return invalid_type(unexpected_value(value), "struct Event");
}

// Printed to standard output, not logged: intended, it is the lenient reader's visible report.
void report_discarded(const std::string& message) {
  std::string line =
      fmt::format("Failed to parse event because '{}', the event will be discarded\n", message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Null becomes NotPresent, and scalars go straight to Unparsed without an attempt. A failed object
// or array is still whole when moved into Unparsed, because event_from_value_taking moves data out
// only after every check has passed.
ParseOutcome outcome_of(Json&& value) {
  if (value.is_null()) return ParseOutcome{ParseOutcome::NotPresent{}};
  if (value.is_object() || value.is_array()) {
    Event event;
    if (!event_from_value_taking(value, event)) {
      return ParseOutcome{ParseOutcome::Parsed{std::move(event)}};
    }
  }
  return ParseOutcome{ParseOutcome::Unparsed{std::move(value)}};
}

}  // namespace

bool read_time(Reader& r, Instant& out) {
  std::string_view text;
  if (!r.read_str(text, kTimeExpected)) return false;
  auto t = parse_time_lenient(text);
  if (!t) return r.data_error_here(std::move(t.error().message));
  out = *t;
  return true;
}

// The time is read into a local first, so a failed read leaves the caller's value unchanged.
bool read_optional_time(Reader& r, std::optional<Instant>& out) {
  bool is_null;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  Instant t;
  if (!read_time(r, t)) return false;
  out = t;
  return true;
}

bool read_event(Reader& r, Event& out) {
  return read_struct(r, "struct Event", out, read_event_map, read_event_seq);
}

// Copies the data, leaving the source value intact for the caller.
std::optional<std::string> event_from_value(const Json& value, Event& out) {
  const Json* data = nullptr;
  std::string err = event_from_value_inner(value, out, data);
  if (!err.empty()) return err;
  out.data = *data;
  return std::nullopt;
}

// Saves copying the data at the price of leaving the value's data member moved-from on success. On
// failure the value is untouched, which outcome_of relies on.
std::optional<std::string> event_from_value_taking(Json& value, Event& out) {
  const Json* data = nullptr;
  std::string err = event_from_value_inner(value, out, data);
  if (!err.empty()) return err;
  // `data` points into `value`, which the caller lets us take apart.
  out.data = std::move(const_cast<Json&>(*data));
  return std::nullopt;
}

// False means the text itself is malformed. A well-formed element that is not an event still
// succeeds, as Unparsed.
bool read_try_vec_element(Reader& r, ParseOutcome& out) {
  Json value;
  if (!r.read_value(value)) return false;
  out = outcome_of(std::move(value));
  return true;
}

// Hands over each element as soon as it is read, with its offset in the text. If the text turns
// out malformed later, the elements before that point have already been visited, so a visitor must
// cope with a false result after receiving some.
bool read_try_vec_visiting(Reader& r, const std::function<void(ParseOutcome&&, size_t)>& visit) {
  if (!r.begin_seq("a sequence")) return false;
  SeqAccess seq(r);
  bool ok = true;
  for (;;) {
    if (!seq.next()) {
      if (!r.failed()) break;
      report_discarded(r.error().message);
      // A comma before the closing bracket drops nothing and the list ends there; after any
      // other malformed text the list cannot be resynchronised, so the read fails.
      if (r.failed_with(Syntax::kTrailingComma)) {
        // For [a,] the element a is visited, the comma raises the error, and once it is cleared
        // the loop asks again and meets the end of the list.
        r.clear_error();
        continue;
      }
      ok = false;
      break;
    }
    r.peek();  // past the white space, to where the element begins
    // Taken before the element is read, since reading moves the index past it.
    const size_t begin = r.index();
    ParseOutcome outcome;
    if (!read_try_vec_element(r, outcome)) {
      report_discarded(r.error().message);
      ok = false;
      break;
    }
    visit(std::move(outcome), begin);
  }
  // The failures above break instead of returning, so end_seq follows every successful begin_seq
  // and learns whether the elements were read.
  return r.end_seq(ok);
}

// Appends to the list without clearing it, and keeps what was read before a failure.
bool read_try_vec(Reader& r, TryVec& out) {
  return read_try_vec_visiting(
      r, [&](ParseOutcome&& outcome, size_t) { out.inner.push_back(std::move(outcome)); });
}

}  // namespace json

Result<Event, DecodeError> Event::deserialize(std::string_view json_text) {
  return json::read_document<Event>(json_text, json::read_event);
}

// The event is built locally and returned only on success, so a partly filled one never reaches
// the caller.
Result<Event, DecodeError> Event::from_value(const Json& value) {
  Event event;
  if (auto err = json::event_from_value(value, event)) return Err(DecodeError{*err});
  return event;
}

Result<std::vector<Event>, DecodeError> deserialize_event_list(std::string_view json_text) {
  return json::read_document<std::vector<Event>>(json_text,
                                                 [](json::Reader& r, std::vector<Event>& out) {
                                                   return json::read_list(r, out, json::read_event);
                                                 });
}

Result<TryVec, DecodeError> TryVec::deserialize(std::string_view json_text) {
  return json::read_document<TryVec>(json_text, json::read_try_vec);
}

}  // namespace qx::models

/*
 * Finds the reason to refuse an event's time range or a privacy filter text, and recognises errors
 * about foreign event ids.
 */
#include "datastore/refusals.h"

#include "datastore/internal/privacy_filter.h"

namespace qx::datastore {

Result<std::pair<int64_t, int64_t>, std::string> stored_range(const models::Event& event) {
  std::optional<int64_t> start = event.timestamp.unix_nanos();
  std::optional<int64_t> span = event.duration.total_nanos();
  // The duration is checked first, so its message wins when both values are out of range.
  if (!span) return Err(std::string("Failed to convert duration to nanoseconds"));
  if (!start) return Err(std::string("Event timestamp is outside the storable range of instants"));
  int64_t end = 0;
  // A start of 1000 and a span of 500 give 1000 and 1500; a sum beyond int64 is refused instead of
  // wrapping.
  if (__builtin_add_overflow(*start, *span, &end)) {
    return Err(std::string("Event end time is outside the storable range of instants"));
  }
  return std::pair{*start, end};
}

bool is_foreign_event_id(const DatastoreError& error) {
  return error.kind == DatastoreError::Kind::kInternalError && error.foreign_event_id;
}

std::optional<std::string> privacy_filters_problem(std::string_view json_text) {
  // The same parser serves loading, so both apply the same rules.
  auto rules = parse_privacy_filters(json_text);
  if (!rules) return std::move(rules.error());
  return std::nullopt;
}

}  // namespace qx::datastore

// Store refusals that a client's input causes, told apart from failures of the store, so that
// the REST routes can answer them as bad requests. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/error.h"
#include "models/event.h"
#include "platform/result.h"

namespace qx::datastore {

// The words of an insert refused because an event's id is that of another bucket's event.
inline constexpr std::string_view kForeignEventId = "belongs to another bucket than";

// The stored start and end of an event (nanoseconds since the epoch), or why the store cannot
// hold it: "Event timestamp is outside the storable range of instants", "Event end time is
// outside the storable range of instants" (timestamp plus duration), or "Failed to convert
// duration to nanoseconds".
Result<std::pair<int64_t, int64_t>, std::string> stored_range(const models::Event& event);

// An InsertEvents error that refused an id of another bucket's event.
bool is_foreign_event_id(const DatastoreError& error);

// Why a value of the setting "settings.privacy_filters" would not give rules (not a list of
// rules, a rule that does not validate, a pattern that RE2 refuses); nothing when it would.
std::optional<std::string> privacy_filters_problem(std::string_view json_text);

}  // namespace qx::datastore

// Store refusals that a client's input causes, told apart from failures of the store, so that
// the REST routes can answer them as bad requests. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datastore/error.h"

namespace qx::datastore {

// The words of an insert refused because an event's id is that of another bucket's event.
inline constexpr std::string_view kForeignEventId = "belongs to another bucket than";

// An InsertEvents error that refused an id of another bucket's event.
bool is_foreign_event_id(const DatastoreError& error);

// Why a value of the setting "settings.privacy_filters" would not give rules (not a list of
// rules, a rule that does not validate, a pattern that RE2 refuses); nothing when it would.
std::optional<std::string> privacy_filters_problem(std::string_view json_text);

}  // namespace qx::datastore

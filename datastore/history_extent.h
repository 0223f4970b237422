// How far the history of a database file reaches, over a DatabaseFile: the latest event start
// and the number of events, by which the data-location code compares two copies of a database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datastore/database_file.h"
#include "platform/result.h"

namespace qx::datastore {

struct HistoryExtent {
  std::optional<int64_t> latest_start;  // nanoseconds since the epoch; none without events
  int64_t event_count = 0;
};

// Errors: SQLite's text, or "no row from the events table".
Result<HistoryExtent, std::string> history_extent(DatabaseFile& file);

}  // namespace qx::datastore

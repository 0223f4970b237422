// A short summary of one database file of the sync folder (its buckets, event counts, a host
// name and the newest event end), read through the read-only immutable URI so that nothing is
// written beside the file, not even -wal or -shm files in another device's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datastore/database_file.h"
#include "models/instant.h"
#include "platform/result.h"

namespace qx::sync {

struct DbSummary {
  std::vector<std::pair<std::string, int64_t>> buckets;  // (name, event count), row order
  std::optional<std::string> hostname;  // first host name neither empty nor "unknown"
  uint64_t bucket_count = 0;
  int64_t total_events = 0;
  std::optional<models::Instant> newest_end;
};

// Errors: "failed to open {} read-only: {}", "schema query failed on {}: {}", or SQLite's text
// alone for a failing row.
Result<DbSummary, std::string> summarize_db(const std::filesystem::path& path);

// The same summary over a connection the caller opened on `path` (named in the messages): the
// legacy clean-up reads this device's own staging database through a live connection, since an
// immutable one does not see what is committed in its -wal file.
Result<DbSummary, std::string> summarize_open_db(datastore::DatabaseFile& file,
                                                 const std::filesystem::path& path);

}  // namespace qx::sync

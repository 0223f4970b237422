/*
 * Condenses one SQLite database into bucket names with counts, a host name and the newest event
 * end. summarize_db checks the path, opens the file and leaves the aggregation to
 * summarize_open_db, which also accepts a connection opened elsewhere.
 */
#include "sync/db_summary.h"

#include <fmt/format.h>

#include <chrono>

#include "datastore/bucket_summary.h"
#include "sync/engine/paths.h"

namespace qx::sync {

namespace {

// Division truncates towards zero: 1'500'000'000 gives 1 s and 500'000'000 ns, but -1'500'000'000
// leaves a remainder of -500'000'000 and yields nothing. -2'000'000'000 divides evenly and is
// converted.
std::optional<models::Instant> instant_of_nanos(int64_t ns) {
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) return std::nullopt;  // a negative value that is not a whole second
  return models::Instant::from_unix(secs, rem);
}

}  // namespace

Result<DbSummary, std::string> summarize_db(const std::filesystem::path& path) {
  const std::string shown = engine::display_path(path);
  const std::string& native = path.native();
  // Tested before the open, so that a path whose displayed text differs from its native form is
  // refused and the messages name exactly the file that was opened.
  if (native.find('\0') != std::string::npos || shown != native) {
    return Err(fmt::format("failed to open {} read-only: {}", shown,
                           "path is not valid UTF-8 or holds a NUL character"));
  }
  auto conn = datastore::DatabaseFile::open_immutable(native);
  if (!conn) {
    return Err(fmt::format("failed to open {} read-only: {}", shown, conn.error().message));
  }
  if (auto r = conn->set_busy_timeout(std::chrono::milliseconds(5000)); !r) {
    return Err(fmt::format("failed to open {} read-only: {}", shown, r.error().message));
  }
  return summarize_open_db(*conn, path);
}

Result<DbSummary, std::string> summarize_open_db(datastore::DatabaseFile& file,
                                                 const std::filesystem::path& path) {
  auto rows = datastore::summarize_buckets(file);
  if (!rows) {
    if (rows.error().kind == datastore::BucketSummaryError::Kind::kQuery) {
      return Err(fmt::format("schema query failed on {}: {}", engine::display_path(path),
                             rows.error().message));
    }
    return Err(std::move(rows.error().message));
  }
  DbSummary summary;
  std::optional<int64_t> newest;
  for (auto& row : *rows) {
    summary.buckets.emplace_back(std::move(row.name), row.event_count);
    summary.total_events += row.event_count;
    if (!summary.hostname && !row.hostname.empty() && row.hostname != "unknown") {
      summary.hostname = std::move(row.hostname);
    }
    // Rows without an end are skipped. The comparison uses raw nanoseconds and only the winner is
    // converted after the loop; if that fails, newest_end stays empty and no older row takes its
    // place.
    if (row.newest_end && (!newest || *row.newest_end > *newest)) newest = row.newest_end;
  }
  summary.bucket_count = summary.buckets.size();
  if (newest) summary.newest_end = instant_of_nanos(*newest);
  return summary;
}

}  // namespace qx::sync

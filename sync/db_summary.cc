#include "sync/db_summary.h"

#include <fmt/format.h>

#include <chrono>

#include "datastore/read_only_uri.h"
#include "datastore/sqlite/statement.h"
#include "sync/paths.h"

namespace qx::sync {

namespace {

constexpr std::string_view kSummarySql =
    "SELECT buckets.name, buckets.hostname,\n"
    "                    COUNT(events.id),\n"
    "                    MAX(events.endtime)\n"
    "             FROM buckets\n"
    "             LEFT JOIN events ON events.bucketrow = buckets.id\n"
    "             GROUP BY buckets.id";

std::optional<models::Instant> instant_of_nanos(int64_t ns) {
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) return std::nullopt;  // a negative value that is not a whole second
  return models::Instant::from_unix(secs, rem);
}

}  // namespace

Result<DbSummary, std::string> summarize_db(const std::filesystem::path& path) {
  const std::string shown = display_path(path);
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos || shown != native) {
    return Err(fmt::format("failed to open {} read-only: {}", shown,
                           "path is not valid UTF-8 or holds a NUL character"));
  }
  auto conn = datastore::open_read_only_uri(native);
  if (!conn) {
    return Err(fmt::format("failed to open {} read-only: {}", shown, conn.error().message));
  }
  if (auto r = conn->set_busy_timeout(std::chrono::milliseconds(5000)); !r) {
    return Err(fmt::format("failed to open {} read-only: {}", shown, r.error().message));
  }
  return summarize_open_db(*conn, path);
}

Result<DbSummary, std::string> summarize_open_db(datastore::sqlite::Connection& conn,
                                                 const std::filesystem::path& path) {
  namespace sq = datastore::sqlite;
  auto stmt = conn.prepare(kSummarySql);
  if (!stmt) {
    return Err(
        fmt::format("schema query failed on {}: {}", display_path(path), stmt.error().message));
  }
  DbSummary summary;
  std::optional<int64_t> newest;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(row.error().message);
    if (!*row) break;
    if (stmt->column_type(0) != sq::ColumnType::kText) {
      return Err(sq::column_type_error(0, "name", stmt->column_type(0)));
    }
    if (stmt->column_type(1) != sq::ColumnType::kText) {
      return Err(sq::column_type_error(1, "hostname", stmt->column_type(1)));
    }
    std::string name(stmt->column_text(0));
    std::string host(stmt->column_text(1));
    int64_t count = stmt->column_int64(2);
    summary.buckets.emplace_back(std::move(name), count);
    summary.total_events += count;
    if (!summary.hostname && !host.empty() && host != "unknown") summary.hostname = host;
    if (!stmt->column_is_null(3)) {
      if (stmt->column_type(3) != sq::ColumnType::kInteger) {
        return Err(sq::column_type_error(3, "MAX(events.endtime)", stmt->column_type(3)));
      }
      int64_t end = stmt->column_int64(3);
      if (!newest || end > *newest) newest = end;
    }
  }
  summary.bucket_count = summary.buckets.size();
  if (newest) summary.newest_end = instant_of_nanos(*newest);
  return summary;
}

}  // namespace qx::sync

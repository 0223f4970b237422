/*
 * Reads every bucket with its event count and latest event end in a single grouped query. Failing
 * to prepare the query is reported as kQuery, and trouble while stepping or reading as kRow. The
 * first bad row ends the call with an error, so a caller never gets a partial list.
 */
#include "datastore/bucket_summary.h"

#include "datastore/internal/database_file.h"

namespace qx::datastore {

namespace {

// The LEFT JOIN keeps buckets without events. For those COUNT(events.id) gives 0, where COUNT(*)
// would give 1, and MAX gives NULL.
constexpr std::string_view kSummarySql =
    "SELECT buckets.name, buckets.hostname,\n"
    "                    COUNT(events.id),\n"
    "                    MAX(events.endtime)\n"
    "             FROM buckets\n"
    "             LEFT JOIN events ON events.bucketrow = buckets.id\n"
    "             GROUP BY buckets.id";

BucketSummaryError row_error(std::string message) {
  return {BucketSummaryError::Kind::kRow, std::move(message)};
}

}  // namespace

Result<std::vector<BucketSummaryRow>, BucketSummaryError> summarize_buckets(DatabaseFile& file) {
  auto stmt = connection_of(file).prepare(kSummarySql);
  if (!stmt) return Err(BucketSummaryError{BucketSummaryError::Kind::kQuery, stmt.error().message});
  std::vector<BucketSummaryRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(row_error(row.error().message));
    if (!*row) break;
    // Types are tested before reading because SQLite would otherwise convert silently, turning an
    // integer 5 into the text "5".
    if (stmt->column_type(0) != sqlite::ColumnType::kText) {
      return Err(row_error(sqlite::column_type_error(0, "name", stmt->column_type(0))));
    }
    if (stmt->column_type(1) != sqlite::ColumnType::kText) {
      return Err(row_error(sqlite::column_type_error(1, "hostname", stmt->column_type(1))));
    }
    BucketSummaryRow out;
    out.name = std::string(stmt->column_text(0));
    out.hostname = std::string(stmt->column_text(1));
    out.event_count = stmt->column_int64(2);
    // NULL means no end is known, so newest_end stays empty rather than becoming 0.
    if (!stmt->column_is_null(3)) {
      if (stmt->column_type(3) != sqlite::ColumnType::kInteger) {
        return Err(
            row_error(sqlite::column_type_error(3, "MAX(events.endtime)", stmt->column_type(3))));
      }
      out.newest_end = stmt->column_int64(3);
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

}  // namespace qx::datastore

// Streaming export of a store: the JSON bundle of all buckets (or one) with their events, and
// the CSV of one bucket's events over a time range. Rows go one at a time from SQLite into an
// 8 KiB write buffer, so memory does not grow with the number of events. Run on the store
// worker's thread inside its open transaction, so an export shows one consistent state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/buffered_file_writer.h"
#include "datastore/internal/store_instance.h"
#include "datastore/request.h"
#include "datastore/sqlite/connection.h"
#include "datastore/staging_file.h"
#include "models/bucket.h"
#include "models/instant.h"

namespace qx::datastore {

using BucketCache = StringMap<models::Bucket>;

// {"buckets":{"<id>":{…bucket members in key order…,"events":[…]},…}}, compact. NoSuchBucket
// when a requested id is not in the cache (nothing written); InternalError "Failed to write
// export: {}" for any statement or write failure.
StoreResult<void> write_buckets_json(sqlite::Connection& connection, int32_t schema_version,
                                     const BucketCache& buckets,
                                     const std::optional<std::string>& bucket_id,
                                     BufferedFileWriter& writer);

// One bucket's events as a JSON array, newest first, as stored.
StoreResult<void> write_bucket_events_json(sqlite::Connection& connection, int32_t schema_version,
                                           const models::Bucket& bucket,
                                           BufferedFileWriter& writer);

// The header and one CR LF record per event overlapping [start, end], newest first, cut to the
// range, at most `limit` rows; flushed at the end. NoSuchBucket before anything is written;
// InternalError with the failing step's text otherwise.
StoreResult<void> write_events_csv(sqlite::Connection& connection, int32_t schema_version,
                                   const BucketCache& buckets, std::string_view bucket_id,
                                   std::optional<models::Instant> start,
                                   std::optional<models::Instant> end,
                                   std::optional<uint64_t> limit, BufferedFileWriter& writer);

// The worker's service of the two export requests: the staging file wrapped in the buffer,
// the export written and flushed ("Failed to flush export: {}", "Failed to flush CSV export:
// {}"), the file returned. On failure the file is closed and only the error comes back.
StoreResult<StagingFile> serve_export(const StoreInstance& instance, sqlite::Connection& connection,
                                      request::ExportBucketsJson request);
StoreResult<StagingFile> serve_export(const StoreInstance& instance, sqlite::Connection& connection,
                                      request::ExportEventsCsv request);

namespace detail {
// The event selection of both exports: every row of ?1 overlapping [?2, ?3], newest start first,
// then earlier end, then lower id; with " LIMIT ?4" when `limited`.
std::string export_query(std::string_view columns, std::string_view table, bool limited);
// "Corrupt event in bucket {}: {}" under qx_datastore::export.
void warn_corrupt_event(std::string_view bucket_id, std::string_view error);
}  // namespace detail

}  // namespace qx::datastore

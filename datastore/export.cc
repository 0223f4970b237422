/*
 * Fills a staging file with exported bucket data, as JSON or CSV, and hands it back to the
 * requester. Each serve_export passes a callback to export_into, which wraps the file's descriptor
 * in a buffered writer, runs the callback and flushes. The JSON callback takes bucket metadata
 * from the cache and streams events from SQLite row by row, so the events are not gathered in
 * memory first. Single writes go unchecked; writer.failed() is asked at intervals instead. On an
 * error the file is dropped with export_into's parameter and only the error returns.
 */
#include "datastore/internal/export.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "datastore/internal/event_json.h"
#include "datastore/internal/events.h"
#include "datastore/internal/log_targets.h"
#include "models/event.h"
#include "models/json/writer.h"
#include "platform/log.h"

namespace qx::datastore {
namespace {

DatastoreError write_failed(std::string_view reason) {
  return DatastoreError::internal(fmt::format("Failed to write export: {}", reason));
}

// "<id>":{<members in key order>,"events":[…]}: the bucket's generic form without its events,
// which follow as the last member.
StoreResult<void> write_one_bucket(sqlite::Connection& connection, int32_t schema_version,
                                   const models::Bucket& bucket, BufferedFileWriter& writer) {
  models::json::write_string(writer, bucket.id);
  writer.write(":{");
  models::Json value = bucket.to_value();
  // The key must go, or the object would hold "events" twice once the streamed array is added
  // below.
  value.erase("events");
  for (const auto& [key, member] : value.get_ref<const models::Json::object_t&>()) {
    models::json::write_string(writer, key);
    writer.put(':');
    models::json::write_value(writer, member);
    // A comma after every member is right because "events" always follows, even when no other
    // member was written.
    writer.put(',');
  }
  writer.write("\"events\":");
  if (auto events = write_bucket_events_json(connection, schema_version, bucket, writer); !events) {
    return events;
  }
  writer.put('}');
  return {};
}

// Hands the staging file's descriptor to an 8 KiB writer, which publishes to `progress` (may be
// null); `write` fills it.
template <class Write>
StoreResult<StagingFile> export_into(StagingFile file, StagingProgress* progress,
                                     std::string_view flush_text, Write&& write) {
  // This must come first: fflush on a null stream would flush every open output stream, and fileno
  // needs a real one.
  if (!file) return Err(DatastoreError::internal("Failed to write export: no staging file"));
  // Nothing should sit in the stream's own buffer, but whatever does must come first.
  if (std::fflush(file.get()) != 0) {
    return Err(
        DatastoreError::internal(fmt::format("{}{}", flush_text, std::string(strerror(errno)))));
  }
  // The writer works on the descriptor and bypasses the stream, so the stream must stay open while
  // it is in use.
  BufferedFileWriter writer(fileno(file.get()), progress);
  if (auto written = write(writer); !written) return Err(written.error());
  // The last partly filled buffer reaches the file only here, so skipping this would cut off the
  // tail.
  if (auto flushed = writer.flush(); !flushed) {
    return Err(DatastoreError::internal(fmt::format("{}{}", flush_text, flushed.error())));
  }
  return file;
}

}  // namespace

namespace detail {

// Selects events that overlap the range, with both ends inclusive: for 10 to 20, an event 5 to 10
// is taken and one 5 to 9 is not. The final id makes the order fixed among equal times. Columns
// and table are pasted in as text, so they must never come from user input; ?4 exists only when
// limited is true.
std::string export_query(std::string_view columns, std::string_view table, bool limited) {
  return fmt::format(
      "SELECT {}\n             FROM {}\n"
      "             WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3\n"
      "             ORDER BY starttime DESC, endtime ASC, id ASC{}",
      columns, table, limited ? " LIMIT ?4" : "");
}

void warn_corrupt_event(std::string_view bucket_id, std::string_view error) {
  log::warn(detail::kExportTarget, "Corrupt event in bucket {}: {}", bucket_id, error);
}

}  // namespace detail

StoreResult<void> write_bucket_events_json(sqlite::Connection& connection, int32_t schema_version,
                                           const models::Bucket& bucket,
                                           BufferedFileWriter& writer) {
  std::string sql =
      detail::export_query("id, starttime, endtime, data", events_table(schema_version, false),
                           /*limited=*/false);
  auto statement = connection.prepare_cached(sql);
  if (!statement) return Err(write_failed(statement.error().message));
  Result<void, sqlite::SqliteError> bound = (*statement)->bind(1, bucket.bid.value_or(0));
  // The widest bounds keep the shared query but let it exclude nothing by time.
  if (bound) bound = (*statement)->bind(2, std::numeric_limits<int64_t>::min());
  if (bound) bound = (*statement)->bind(3, std::numeric_limits<int64_t>::max());
  if (!bound) return Err(write_failed(bound.error().message));

  writer.put('[');
  bool first = true;
  EventRowJson row_json;
  while (true) {
    auto row = (*statement)->step();
    if (!row) return Err(write_failed(row.error().message));
    if (!*row) break;
    // first changes only after a row succeeds, so a corrupt leading row causes no stray comma. The
    // array stays valid only if a failed write leaves nothing in the writer.
    if (auto written = row_json.write(**statement, std::nullopt, !first, writer); !written) {
      detail::warn_corrupt_event(bucket.id, written.error());
      continue;
    }
    first = false;
    // Asking after each row ends the scan soon after the disk refuses data, instead of reading the
    // whole table for nothing.
    if (writer.failed()) return Err(write_failed(writer.error()));
  }
  writer.put(']');
  if (writer.failed()) return Err(write_failed(writer.error()));
  return {};
}

StoreResult<void> write_buckets_json(sqlite::Connection& connection, int32_t schema_version,
                                     const BucketCache& buckets,
                                     const std::optional<std::string>& bucket_id,
                                     BufferedFileWriter& writer) {
  const models::Bucket* only = nullptr;
  // The lookup precedes the first write, so an unknown id leaves the output untouched.
  if (bucket_id) {
    auto it = buckets.find(*bucket_id);
    if (it == buckets.end()) return Err(DatastoreError::no_such_bucket(*bucket_id));
    only = &it->second;
  }
  writer.write("{\"buckets\":{");
  if (only != nullptr) {
    if (auto r = write_one_bucket(connection, schema_version, *only, writer); !r) return r;
  } else {
    bool first = true;
    for (const auto& [id, bucket] : buckets) {
      if (!first) writer.put(',');
      first = false;
      if (auto r = write_one_bucket(connection, schema_version, bucket, writer); !r) return r;
    }
  }
  writer.write("}}");
  if (writer.failed()) return Err(write_failed(writer.error()));
  return {};
}

StoreResult<StagingFile> serve_export(const StoreInstance& instance, sqlite::Connection& connection,
                                      request::ExportBucketsJson request) {
  // The file is moved out of the request, but the callback still reads the other fields by
  // reference. That holds because export_into runs it before returning.
  auto file = export_into(std::move(request.file), request.progress.get(),
                          "Failed to flush export: ", [&](BufferedFileWriter& writer) {
                            return write_buckets_json(connection, instance.schema_version,
                                                      instance.buckets, request.bucket_id, writer);
                          });
  return file;
}

StoreResult<StagingFile> serve_export(const StoreInstance& instance, sqlite::Connection& connection,
                                      request::ExportEventsCsv request) {
  auto file =
      export_into(std::move(request.file), request.progress.get(),
                  "Failed to flush CSV export: ", [&](BufferedFileWriter& writer) {
                    return write_events_csv(connection, instance.schema_version, instance.buckets,
                                            request.bucket_id, request.start, request.end,
                                            request.limit, writer);
                  });
  return file;
}

}  // namespace qx::datastore

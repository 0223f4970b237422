#include "datastore/internal/export.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "datastore/internal/canonical_json.h"
#include "datastore/internal/events.h"
#include "datastore/internal/export_text.h"
#include "models/event.h"
#include "models/json/event_writer.h"
#include "models/json/number_text.h"
#include "models/json/writer.h"
#include "platform/log.h"

namespace qx::datastore {
namespace {

constexpr std::string_view kTarget = "qx_datastore::export";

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
  value.erase("events");
  for (const auto& [key, member] : value.get_ref<const models::Json::object_t&>()) {
    models::json::write_string(writer, key);
    writer.put(':');
    models::json::write_value(writer, member);
    writer.put(',');
  }
  writer.write("\"events\":");
  if (auto events = write_bucket_events_json(connection, schema_version, bucket, writer); !events) {
    return events;
  }
  writer.put('}');
  return {};
}

// A row whose data text is already in the written form (see stored_row and
// scan_written_object) goes out without being read and written again: the members before the
// data in one piece, then the text itself.
void write_stored_event(const sqlite::Statement& row, std::string_view data, ExportTimeText& time,
                        BufferedFileWriter& writer) {
  int64_t start = row.column_int64(1);
  int64_t end = row.column_int64(2);
  // {"id": 20 digits ,"timestamp":" time ","duration": number ,"data":
  char head[6 + 20 + 14 + kExportTextSize + 13 + models::json::kNumberBufferSize + 8];
  char* p = head;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put("{\"id\":");
  p += models::json::int_chars(row.column_int64(0), p);
  put(",\"timestamp\":\"");
  p += time.write(start, /*zulu=*/true, p);
  put("\",\"duration\":");
  size_t n = 0;
  if (json_duration_chars(start, end, p, n)) {
    p += n;
  } else {
    p += models::json::json_number_chars(
        models::duration::seconds(models::Span::from_nanos(end) - models::Span::from_nanos(start)),
        p);
  }
  put(",\"data\":");
  writer.write(std::string_view(head, static_cast<size_t>(p - head)));
  writer.write(data);
  writer.put('}');
}

// Hands the staging file's descriptor to an 8 KiB writer, which publishes to `progress` (may be
// null); `write` fills it.
template <class Write>
StoreResult<StagingFile> export_into(StagingFile file, StagingProgress* progress,
                                     std::string_view flush_text, Write&& write) {
  if (!file) return Err(DatastoreError::internal("Failed to write export: no staging file"));
  // Nothing should sit in the stream's own buffer, but whatever does must come first.
  if (std::fflush(file.get()) != 0) {
    return Err(
        DatastoreError::internal(fmt::format("{}{}", flush_text, std::string(strerror(errno)))));
  }
  BufferedFileWriter writer(fileno(file.get()), progress);
  if (auto written = write(writer); !written) return Err(written.error());
  if (auto flushed = writer.flush(); !flushed) {
    return Err(DatastoreError::internal(fmt::format("{}{}", flush_text, flushed.error())));
  }
  return file;
}

}  // namespace

namespace detail {

bool stored_row(const sqlite::Statement& row) {
  return row.column_type(0) == sqlite::ColumnType::kInteger &&
         row.column_type(1) == sqlite::ColumnType::kInteger &&
         row.column_type(2) == sqlite::ColumnType::kInteger &&
         row.column_type(3) == sqlite::ColumnType::kText;
}

std::string export_query(std::string_view columns, std::string_view table, bool limited) {
  return fmt::format(
      "SELECT {}\n             FROM {}\n"
      "             WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3\n"
      "             ORDER BY starttime DESC, endtime ASC, id ASC{}",
      columns, table, limited ? " LIMIT ?4" : "");
}

void warn_corrupt_event(std::string_view bucket_id, std::string_view error) {
  log::warn(kTarget, "Corrupt event in bucket {}: {}", bucket_id, error);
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
  if (bound) bound = (*statement)->bind(2, std::numeric_limits<int64_t>::min());
  if (bound) bound = (*statement)->bind(3, std::numeric_limits<int64_t>::max());
  if (!bound) return Err(write_failed(bound.error().message));

  writer.put('[');
  bool first = true;
  std::vector<JsonMember> members;
  ExportTimeText time;
  while (true) {
    auto row = (*statement)->step();
    if (!row) return Err(write_failed(row.error().message));
    if (!*row) break;
    bool stored = detail::stored_row(**statement);
    std::string_view data = stored ? (*statement)->column_text(3) : std::string_view();
    if (stored && scan_written_object(data, members)) {
      if (!first) writer.put(',');
      write_stored_event(**statement, data, time, writer);
    } else {
      auto event = event_from_row(**statement, std::nullopt);
      if (!event) {
        detail::warn_corrupt_event(bucket.id, event.error());
        continue;
      }
      if (!first) writer.put(',');
      models::json::write_event(writer, *event);
    }
    first = false;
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

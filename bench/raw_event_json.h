// The raw SQLite baseline of the event reads of bench/rest_bench.sh: the SELECT that the store
// runs for a ranged read (the same statement text, the same index choice, the same bounds), on
// a connection of its own with the store's pragmas, and the rows written straight out as the
// JSON text that GET /api/0/buckets/<id>/events answers (each event's data text as stored, the
// times and durations by the export's row writers), with no event objects in between. One
// reader per thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/internal/events.h"
#include "datastore/internal/export_text.h"
#include "datastore/internal/sqlite/connection.h"
#include "models/bucket.h"
#include "models/instant.h"
#include "models/json/writer.h"

namespace qx::bench {

inline constexpr int64_t kNoStart = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

// One read of the benches: its name, the route's query string, and the same bounds in
// nanoseconds (kNoStart, kNoEnd when the query string has none).
struct EventRead {
  const char* name;
  const char* query;
  int64_t start_ns = kNoStart;
  int64_t end_ns = kNoEnd;
  std::optional<int64_t> limit;
};

class RawEventReader {
 public:
  // A connection to the store file at `path` and what the store keeps in memory of the bucket
  // `bucket_name` (its row, bounds and longest event); nothing when the file cannot be read.
  static std::optional<RawEventReader> open(const std::string& path, const std::string& name) {
    auto c = datastore::sqlite::Connection::open(path, datastore::sqlite::kOpenReadWriteCreate);
    if (!c) return std::nullopt;
    // The store's pragmas; ignored when they fail, as the reads still run.
    (void)c->set_busy_timeout(std::chrono::seconds(5));
    (void)c->query_text("PRAGMA journal_mode=WAL");
    (void)c->execute("PRAGMA synchronous=FULL");
    RawEventReader reader(std::move(*c));
    auto version = reader.c_.query_int64("PRAGMA user_version");
    auto row = reader.c_.prepare(
        "SELECT b.id, min(e.starttime), max(e.endtime), max(e.endtime - e.starttime) "
        "FROM buckets b JOIN events e ON e.bucketrow = b.id WHERE b.name = ?1");
    if (!version || !row || !row->bind(1, std::string_view(name))) return std::nullopt;
    auto got = row->step();
    if (!got || !*got || row->column_is_null(0)) return std::nullopt;
    reader.schema_version_ = static_cast<int32_t>(*version);
    reader.bid_ = row->column_int64(0);
    reader.bucket_.metadata.start = models::Instant::from_unix_nanos(row->column_int64(1));
    reader.bucket_.metadata.end = models::Instant::from_unix_nanos(row->column_int64(2));
    reader.longest_ = row->column_int64(3);
    for (bool by_end : {false, true}) {
      reader.sql_[by_end] = fmt::format(
          "SELECT id, starttime, endtime, data\n             FROM {}\n"
          "             WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3 AND "
          "starttime >= ?5\n"
          "             ORDER BY starttime DESC, endtime ASC, id ASC LIMIT ?4",
          datastore::events_table(reader.schema_version_, by_end));
    }
    return reader;
  }

  // Appends the JSON list of the read's events to `out`; false on a failing statement.
  bool read(const EventRead& r, std::string& out) {
    int64_t floor = r.start_ns == kNoStart ? kNoStart : r.start_ns - longest_;
    bool by_end =
        schema_version_ >= 6 &&
        datastore::use_endtime_index(bucket_, r.start_ns, r.end_ns, r.limit.has_value(), floor);
    auto s = c_.prepare_cached(sql_[by_end]);
    if (!s) return false;
    auto bound = (*s)->bind(1, bid_);
    if (bound) bound = (*s)->bind(2, r.start_ns);
    if (bound) bound = (*s)->bind(3, r.end_ns);
    if (bound) bound = (*s)->bind(4, r.limit.value_or(-1));
    if (bound) bound = (*s)->bind(5, floor);
    if (!bound) return false;
    out.push_back('[');
    bool first = true;
    for (;;) {
      auto row = (*s)->step();
      if (!row) return false;
      if (!*row) break;
      int64_t start = std::max((*s)->column_int64(1), r.start_ns);
      int64_t end = std::min((*s)->column_int64(2), r.end_ns);
      out.append(first ? "{\"id\":" : ",{\"id\":");
      first = false;
      char id[24];
      out.append(id, std::to_chars(id, id + sizeof id, (*s)->column_int64(0)).ptr);
      out.append(",\"timestamp\":\"");
      char text[datastore::kExportTextSize];
      out.append(text, time_text_.write(start, /*zulu=*/true, text));
      out.append("\",\"duration\":");
      size_t size = 0;
      if (datastore::json_duration_chars(start, end, text, size)) {
        out.append(text, size);
      } else {
        models::json::write_double(out, static_cast<double>(end - start) / 1e9);
      }
      out.append(",\"data\":");
      out.append((*s)->column_text(3));
      out.push_back('}');
    }
    out.push_back(']');
    return true;
  }

 private:
  explicit RawEventReader(datastore::sqlite::Connection c) : c_(std::move(c)) {}

  datastore::sqlite::Connection c_;
  int32_t schema_version_ = 0;
  int64_t bid_ = 0;
  models::Bucket bucket_;
  int64_t longest_ = 0;
  std::array<std::string, 2> sql_;  // by the start-first index, by the end-first one
  datastore::ExportTimeText time_text_;
};

}  // namespace qx::bench

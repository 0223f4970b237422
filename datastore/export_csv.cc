// The CSV export: a key pass over the data column to choose the columns, then the rows.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "datastore/internal/canonical_json.h"
#include "datastore/internal/csv_writer.h"
#include "datastore/internal/event_json.h"
#include "datastore/internal/events.h"
#include "datastore/internal/export.h"
#include "datastore/internal/export_text.h"
#include "datastore/internal/log_targets.h"
#include "models/json/number_text.h"
#include "models/json_value.h"
#include "platform/log.h"

namespace qx::datastore {
namespace {

// The extra key lets choose_csv_columns tell a set that just fits from one that is too large,
// without reading further rows.
constexpr size_t kKeyPassStop = kMaxCsvDataColumns + 1;

DatastoreError failed(std::string_view what, std::string_view reason) {
  return DatastoreError::internal(fmt::format("{}: {}", what, reason));
}

// Collects the top-level keys of one JSON text without building the value; the parse itself
// checks that the text is JSON and holds an object.
class TopLevelKeys {
 public:
  using Json = models::Json;

  // The keys of the object in ascending order without repeats, or false when the text is not
  // a JSON object.
  bool read(std::string_view text, std::vector<std::string>& keys) {
    // The caller's vector is only borrowed, and is filled by key() while the parse runs.
    keys_ = &keys;
    keys.clear();
    // A refused text can leave the depth above zero, as "[1]" stops at depth 1, so each read
    // starts afresh.
    depth_ = 0;
    bool ok = Json::sax_parse(text, this) && saw_object_;
    saw_object_ = false;
    // The vector may hold keys met before the error: {"a":1 without its closing brace leaves "a"
    // in it. Callers must ignore it on false.
    if (!ok) return false;
    // Sorting first brings repeats together, which unique needs: b, a, b becomes a, b.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return true;
  }

  // Returning false stops the parse, so a bare scalar such as 42 is refused at depth 0 while the
  // same value inside the object passes.
  bool null() { return depth_ > 0; }
  bool boolean(bool) { return depth_ > 0; }
  bool number_integer(Json::number_integer_t) { return depth_ > 0; }
  bool number_unsigned(Json::number_unsigned_t) { return depth_ > 0; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return depth_ > 0; }
  bool string(Json::string_t&) { return depth_ > 0; }
  bool binary(Json::binary_t&) { return depth_ > 0; }
  bool start_object(std::size_t) {
    if (depth_ == 0) saw_object_ = true;
    ++depth_;
    return true;
  }
  bool key(Json::string_t& key) {
    // Only depth 1 counts: {"a":{"b":1}} yields "a", since "b" arrives at depth 2.
    if (depth_ == 1) keys_->push_back(std::move(key));
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    // The depth is already raised here, so 1 means that the array is itself the top level, which
    // is refused.
    return depth_ > 1;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Answering false makes sax_parse return false instead of throwing, so bad text is an ordinary
    // result for read().
    return false;
  }

 private:
  std::vector<std::string>* keys_ = nullptr;
  int depth_ = 0;
  bool saw_object_ = false;
};

// Binds all four parameters, so it fits only queries built with limited set to true. The first
// failure skips the remaining binds and is the one returned.
Result<void, sqlite::SqliteError> bind_range(sqlite::Statement& statement, int64_t bid,
                                             int64_t start_ns, int64_t end_ns,
                                             int64_t limit_param) {
  Result<void, sqlite::SqliteError> bound = statement.bind(1, bid);
  if (bound) bound = statement.bind(2, start_ns);
  if (bound) bound = statement.bind(3, end_ns);
  if (bound) bound = statement.bind(4, limit_param);
  return bound;
}

// The data keys of the rows to be exported, first met first (each row's keys ascending), up to
// one more than the column limit.
StoreResult<std::vector<std::string>> key_pass(sqlite::Connection& connection,
                                               std::string_view table, int64_t bid,
                                               int64_t start_ns, int64_t end_ns,
                                               int64_t limit_param) {
  auto statement = connection.prepare_cached(detail::export_query("data", table, true));
  if (!statement)
    return Err(failed("Failed to prepare CSV export key pass", statement.error().message));
  if (auto bound = bind_range(**statement, bid, start_ns, end_ns, limit_param); !bound) {
    return Err(failed("Failed to query CSV export key pass", bound.error().message));
  }
  std::vector<std::string> keys;
  std::vector<std::string> row_keys;
  std::vector<JsonMember> members;
  TopLevelKeys reader;
  // Once one key too many is known, further rows cannot change the outcome, so a wide bucket ends
  // this pass early.
  while (keys.size() < kKeyPassStop) {
    auto row = (*statement)->step();
    if (!row) return Err(failed("Failed to read CSV export key row", row.error().message));
    if (!*row) break;
    sqlite::ColumnType type = (*statement)->column_type(0);
    // A null adds no keys and is passed over, whereas any other non-text type ends the whole
    // export with an error.
    if (type == sqlite::ColumnType::kNull) continue;
    if (type != sqlite::ColumnType::kText) {
      return Err(
          failed("Failed to read CSV export key data", sqlite::column_type_error(0, "data", type)));
    }
    std::string_view data = (*statement)->column_text(0);
    if (scan_written_object(data, members)) {
      // Written form: the keys already ascend without repeats.
      for (const JsonMember& m : members) {
        // The linear search stays cheap because the list never grows past kKeyPassStop. Rows with
        // keys b, c and then a, b give the order b, c, a.
        if (std::find(keys.begin(), keys.end(), m.key) != keys.end()) continue;
        // The key is copied into the list, as SQLite keeps the column text only until the next
        // step.
        keys.emplace_back(m.key);
        if (keys.size() == kKeyPassStop) break;
      }
      continue;
    }
    // Text that is not in the written form gets a real parse. If that fails, the row adds no
    // columns, and the row pass judges the row again by itself.
    if (!reader.read(data, row_keys)) continue;
    for (std::string& key : row_keys) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(std::move(key));
      if (keys.size() == kKeyPassStop) break;
    }
  }
  return keys;
}

// The record of a row whose data text is in the written form, its cells taken from the text
// itself and written straight into the buffer: the same bytes as csv_row_cells and
// write_csv_record give for the event read from it. `scratch` holds a string value that has
// escapes.
void write_stored_record(const sqlite::Statement& row, std::pair<int64_t, int64_t> clip,
                         std::string_view data, const std::vector<JsonMember>& members,
                         const CsvColumns& columns, ExportTimeText& time,
                         BufferedFileWriter& writer, std::string& scratch) {
  // Times are cut to the requested range: with 10 to 20, an event 5 to 15 is written as 10 to 15.
  // The int64 extremes as bounds cut nothing.
  int64_t start = std::max(row.column_int64(1), clip.first);
  int64_t end = std::min(row.column_int64(2), clip.second);
  char text[kExportTextSize];
  // The same small buffer serves the id, start and duration in turn, so each cell must be written
  // out before the next one is formatted.
  write_csv_cell(std::string_view(text, models::json::int_chars(row.column_int64(0), text)),
                 writer);
  writer.put(',');
  write_csv_cell(std::string_view(text, time.write(start, /*zulu=*/false, text)), writer);
  writer.put(',');
  size_t n = 0;
  // When this returns false, text and n are not used and the duration is formatted again through
  // Span into scratch.
  if (csv_duration_chars(start, end, text, n)) {
    write_csv_cell(std::string_view(text, n), writer);
  } else {
    scratch.clear();
    write_csv_duration(models::Span::from_nanos(end) - models::Span::from_nanos(start), scratch);
    write_csv_cell(scratch, writer);
  }
  if (columns.single_data_column) {
    writer.put(',');
    write_csv_cell(data, writer);
  } else {
    for (const std::string& column : columns.columns) {
      writer.put(',');
      // Binary search is valid because the members of a written object ascend by key without
      // repeats.
      auto it =
          std::lower_bound(members.begin(), members.end(), column,
                           [](const JsonMember& m, const std::string& key) { return m.key < key; });
      // The comma is already out, so a missing key leaves an empty cell and later columns stay
      // aligned: columns a and b with {"b":1} add ",,1".
      if (it == members.end() || it->key != column) continue;
      std::string_view value = it->value;
      // Numbers, booleans and nested values go out as their JSON text. Strings lose their quotes,
      // so "hi" with its quotes is 4 characters and substr(1, 2) leaves hi. Only a backslash makes
      // the unescaping copy necessary.
      if (value.front() != '"') {
        write_csv_cell(value, writer);
      } else if (value.find('\\') == std::string_view::npos) {
        write_csv_cell(value.substr(1, value.size() - 2), writer);
      } else {
        scratch.clear();
        unescape_written_string(value, scratch);
        write_csv_cell(scratch, writer);
      }
    }
  }
  writer.write("\r\n");
}

// Flushing here, ahead of the flush in export_into, reports a late write error with the CSV
// wording.
StoreResult<void> finish(BufferedFileWriter& writer) {
  if (auto flushed = writer.flush(); !flushed) {
    return Err(failed("Failed to write CSV export", flushed.error()));
  }
  return {};
}

// An empty selection is a success: the file gets the header without data columns and no records.
StoreResult<void> header_only(BufferedFileWriter& writer) {
  std::string scratch;
  write_csv_record(writer, csv_header_names({}), scratch);
  return finish(writer);
}

}  // namespace

// The header precedes all records yet depends on their data, so the rows are queried twice. Both
// passes must use the same table, bounds and limit, or a record could hold keys that have no
// column.
StoreResult<void> write_events_csv(sqlite::Connection& connection, int32_t schema_version,
                                   const BucketCache& buckets, std::string_view bucket_id,
                                   std::optional<models::Instant> start,
                                   std::optional<models::Instant> end,
                                   std::optional<uint64_t> limit, BufferedFileWriter& writer) {
  auto it = buckets.find(bucket_id);
  if (it == buckets.end()) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  const models::Bucket& bucket = it->second;

  // A range wholly outside the storable instants selects nothing, as the event reads do; a
  // bound beyond them counts as no bound.
  if (outside_nanosecond_range(start, end)) return header_only(writer);
  int64_t start_ns = std::numeric_limits<int64_t>::min();
  // value() needs a storable instant. This comparison rules out the low side, and the range check
  // above covers a start beyond the high side.
  if (start && *start > models::Instant::min_storable()) start_ns = start->unix_nanos().value();
  int64_t end_ns = std::numeric_limits<int64_t>::max();
  if (end && *end < models::Instant::max_storable()) end_ns = end->unix_nanos().value();
  // Equal bounds pass and select the events touching that instant; only a reversed range ends
  // here.
  if (end_ns < start_ns) {
    log::warn(detail::kExportTarget,
              "CSV export of bucket {}: the requested range starts after it ends", bucket_id);
    return header_only(writer);
  }
  // SQLite reads a negative LIMIT as no limit. A larger request must therefore be clamped before
  // the cast: 2^63 would turn negative and lift the limit, but becomes 2^63 - 1. A limit of 0
  // selects no rows.
  int64_t limit_param = -1;
  if (limit) {
    limit_param = static_cast<int64_t>(
        std::min<uint64_t>(*limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  // The version test comes first, so use_endtime_index is consulted only from schema 6 on.
  std::string_view table = events_table(
      schema_version,
      schema_version >= 6 && use_endtime_index(bucket, start_ns, end_ns, limit.has_value()));
  int64_t bid = bucket.bid.value_or(0);

  auto keys = key_pass(connection, table, bid, start_ns, end_ns, limit_param);
  if (!keys) return Err(keys.error());
  CsvColumns columns = choose_csv_columns(std::move(*keys));

  std::string scratch;
  // A failed header write is not noticed here but by the check at the top of the row loop.
  write_csv_record(writer, csv_header_names(columns.columns), scratch);

  auto statement =
      connection.prepare_cached(detail::export_query("id, starttime, endtime, data", table, true));
  if (!statement) return Err(failed("Failed to prepare CSV export SQL", statement.error().message));
  if (auto bound = bind_range(**statement, bid, start_ns, end_ns, limit_param); !bound) {
    return Err(failed("Failed to query CSV export SQL", bound.error().message));
  }
  // Three fixed cells for id, start and duration, then one per column. The vector is reused
  // between rows, so csv_row_cells must set every cell or an old value would show.
  std::vector<std::string> cells(3 + columns.columns.size());
  std::vector<JsonMember> members;
  const std::pair<int64_t, int64_t> clip{start_ns, end_ns};
  ExportTimeText time;
  while (true) {
    if (writer.failed()) return Err(failed("Failed to write CSV export", writer.error()));
    auto row = (*statement)->step();
    if (!row) return Err(failed("Failed to read CSV export row", row.error().message));
    if (!*row) break;
    bool stored = stored_row(**statement);
    // The text is fetched only for a row that stored_row accepts; otherwise the empty view is
    // never scanned, because the condition below tests stored first.
    std::string_view data = stored ? (*statement)->column_text(3) : std::string_view();
    if (stored && scan_written_object(data, members)) {
      write_stored_record(**statement, clip, data, members, columns, time, writer, scratch);
      continue;
    }
    // Rows that miss the direct path are built into an event with the same clip, then written
    // through cells.
    auto event = event_from_row(**statement, clip);
    if (!event) {
      // A corrupt row is logged and left out, while a failed step ends the export. The key pass
      // saw only the data column, so a row dropped here may still have added a column.
      detail::warn_corrupt_event(bucket_id, event.error());
      continue;
    }
    csv_row_cells(*event, columns, cells);
    write_csv_record(writer, cells, scratch);
  }
  return finish(writer);
}

}  // namespace qx::datastore

/*
 * Writes stored events as JSON text, row by row. get_events_json and get_event_json hand a sink to
 * read_events and read_event, which find the rows and pass each to the sink; its EventRowJson then
 * appends the row to the string being built. The sink only refers to that string, which must
 * outlive it, and a failed read returns the error without the partial text.
 */
#include "datastore/internal/event_json.h"

#include <algorithm>
#include <cstring>

#include "models/event.h"
#include "models/json/number_text.h"
#include "models/span.h"

namespace qx::datastore {

namespace {

// The rows written one after another, separated by commas.
class EventJsonList final : public EventRowSink {
 public:
  explicit EventJsonList(std::string& out) : out_(out) {}

  Result<void, std::string> take(const sqlite::Statement& row,
                                 std::optional<std::pair<int64_t, int64_t>> clip) override {
    if (auto written = writer_.write(row, clip, !first_, out_); !written) return written;
    // Cleared only after a row succeeds: where read_events skips a corrupt row and goes on, a
    // failed first row must not leave the next one with a leading comma.
    first_ = false;
    return {};
  }

 private:
  std::string& out_;
  EventRowJson writer_;
  bool first_ = true;
};

// Room for the usual text of a list: a small list without a reallocation, a long one with few.
size_t first_capacity(std::optional<uint64_t> limit) {
  constexpr size_t kPerEvent = 160;
  constexpr size_t kMost = 256 * 1024;
  if (!limit) return kMost;
  // Limit 10 gives 10 * 160 + 2 = 1602 bytes, the 2 being the brackets; limit 5000 is cut to 1638
  // events, 262082 bytes. Cutting before multiplying keeps a huge limit from overflowing.
  return static_cast<size_t>(std::min<uint64_t>(*limit, kMost / kPerEvent)) * kPerEvent + 2;
}

}  // namespace

// Columns are id, starttime, endtime and data, in the order the event queries select them. SQLite
// can store a value of another type than the column declares and converts it silently when read as
// an integer.
bool stored_row(const sqlite::Statement& row) {
  return row.column_type(0) == sqlite::ColumnType::kInteger &&
         row.column_type(1) == sqlite::ColumnType::kInteger &&
         row.column_type(2) == sqlite::ColumnType::kInteger &&
         row.column_type(3) == sqlite::ColumnType::kText;
}

// Writes the object up to and including the data key, with no terminator, and returns the length.
// Nothing here checks the space, so out must have room for the whole head.
size_t EventRowJson::head_chars(const sqlite::Statement& row,
                                std::optional<std::pair<int64_t, int64_t>> clip, bool comma,
                                char* out) {
  int64_t start = row.column_int64(1);
  int64_t end = row.column_int64(2);
  if (clip) {
    // With a clip of 100 to 200, a row from 50 to 150 is written as starting at 100 with a
    // duration of 50.
    start = std::max(start, clip->first);
    end = std::min(end, clip->second);
  }
  char* p = out;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if (comma) *p++ = ',';
  put("{\"id\":");
  p += models::json::int_chars(row.column_int64(0), p);
  put(",\"timestamp\":\"");
  p += time_.write(start, /*zulu=*/true, p);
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
  return static_cast<size_t>(p - out);
}

StoreResult<std::string> get_events_json(StoreInstance& instance, sqlite::Connection& connection,
                                         std::string_view bucket_id,
                                         std::optional<models::Instant> start,
                                         std::optional<models::Instant> end,
                                         std::optional<uint64_t> limit, EventReadMode mode) {
  std::string out;
  out.reserve(first_capacity(limit));
  out.push_back('[');
  EventJsonList sink(out);
  if (auto read = read_events(instance, connection, bucket_id, start, end, limit, mode, sink);
      !read) {
    return Err(std::move(read.error()));
  }
  // Added only after a successful read; a range without events gives [].
  out.push_back(']');
  return out;
}

StoreResult<std::string> get_event_json(const StoreInstance& instance,
                                        sqlite::Connection& connection, std::string_view bucket_id,
                                        int64_t event_id) {
  std::string out;
  EventJsonList sink(out);
  if (auto read = read_event(instance, connection, bucket_id, event_id, sink); !read) {
    return Err(std::move(read.error()));
  }
  return out;
}

}  // namespace qx::datastore

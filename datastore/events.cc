#include "datastore/internal/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "datastore/internal/buckets.h"
#include "datastore/internal/json_text.h"
#include "datastore/internal/log_targets.h"
#include "datastore/refusals.h"
#include "platform/log.h"

namespace qx::datastore {

namespace {

constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();

constexpr const char* kInsertEvent =
    "\n                INSERT OR REPLACE INTO events(bucketrow, id, starttime, endtime, data)"
    "\n                VALUES (?1, ?2, ?3, ?4, ?5)";
// An event without an id cannot meet a row to replace, and a plain INSERT needs no statement
// journal: under the write request's savepoint, INSERT OR REPLACE copies every page it touches
// into SQLite's temporary sub-journal file first, about nine writes per event.
constexpr const char* kInsertNewEvent =
    "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kOwnerOfId = "SELECT bucketrow FROM events WHERE id = ?1";
constexpr const char* kReplaceLastEvent =
    "\n                UPDATE events"
    "\n                SET starttime = ?2, endtime = ?3, data = ?4"
    "\n                WHERE bucketrow = ?1 AND id = ?5"
    "\n            ";
constexpr const char* kGetEvent =
    "\n                SELECT id, starttime, endtime, data"
    "\n                FROM events"
    "\n                WHERE bucketrow = ?1"
    "\n                    AND id = ?2"
    "\n                LIMIT 1"
    "\n            ;";
constexpr const char* kDeleteEvent =
    "\n                DELETE FROM events"
    "\n                WHERE bucketrow = ?1 AND id = ?2";
constexpr const char* kRefreshBounds =
    "SELECT min(starttime), max(endtime) FROM events WHERE bucketrow = ?1";
constexpr const char* kLongestEvent =
    "SELECT max(endtime - starttime) FROM events WHERE bucketrow = ?1";

constexpr std::string_view kPlainTable = "events";
constexpr std::string_view kStartIndexTable =
    "events INDEXED BY events_bucketrow_starttime_endtime_index";
constexpr std::string_view kEndIndexTable =
    "events INDEXED BY events_bucketrow_endtime_starttime_index";

std::string events_query(std::string_view table) {
  return fmt::format(
      "SELECT id, starttime, endtime, data\n             FROM {}\n"
      "             WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3 AND starttime >= "
      "?5\n"
      "             ORDER BY starttime DESC, endtime ASC, id ASC LIMIT ?4",
      table);
}

std::string count_query(std::string_view table) {
  return fmt::format(
      "SELECT count(*) FROM {}\n             WHERE bucketrow = ?1 AND endtime >= ?2 AND "
      "starttime <= ?3 AND starttime >= ?4",
      table);
}

const std::string& cached_text(std::string_view table, bool count) {
  static const std::array<std::string, 3> kEvents = {
      events_query(kPlainTable), events_query(kStartIndexTable), events_query(kEndIndexTable)};
  static const std::array<std::string, 3> kCounts = {
      count_query(kPlainTable), count_query(kStartIndexTable), count_query(kEndIndexTable)};
  size_t i = table == kPlainTable ? 0 : table == kStartIndexTable ? 1 : 2;
  return count ? kCounts[i] : kEvents[i];
}

DatastoreError internal(std::string text) { return DatastoreError::internal(std::move(text)); }

// The request's range as stored nanoseconds: absent or early starts give the first, absent or
// late ends the last storable count.
std::pair<int64_t, int64_t> range_nanos(std::optional<models::Instant> start,
                                        std::optional<models::Instant> end) {
  int64_t lo = kMinNs;
  if (start && *start > models::Instant::min_storable()) lo = start->unix_nanos().value_or(kMaxNs);
  int64_t hi = kMaxNs;
  if (end && *end < models::Instant::max_storable()) hi = end->unix_nanos().value_or(kMinNs);
  return {lo, hi};
}

std::string_view table_for(const StoreInstance& instance, const models::Bucket& bucket,
                           int64_t start_ns, int64_t end_ns, bool limit_given,
                           int64_t start_floor) {
  return events_table(instance.schema_version,
                      instance.schema_version >= 6 &&
                          use_endtime_index(bucket, start_ns, end_ns, limit_given, start_floor));
}

int64_t duration_nanos(int64_t start, int64_t end) {
  int64_t d = 0;
  return __builtin_sub_overflow(end, start, &d) ? (end > start ? kMaxNs : kMinNs) : d;
}

// The bucket's longest event, read from the table: 0 for an empty bucket, the largest count
// when a difference leaves the integers (SQLite then computes it as a real).
Result<int64_t, sqlite::SqliteError> read_longest(sqlite::Connection& c, int64_t bid) {
  auto s = c.prepare_cached(kLongestEvent);
  if (!s) return Err(std::move(s.error()));
  if (auto r = (*s)->bind(1, bid); !r) return Err(std::move(r.error()));
  auto row = (*s)->step();
  if (!row) return Err(std::move(row.error()));
  if (!*row) return int64_t{0};
  switch ((*s)->column_type(0)) {
    case sqlite::ColumnType::kInteger:
      return std::max<int64_t>(0, (*s)->column_int64(0));
    case sqlite::ColumnType::kNull:
      return int64_t{0};
    default:
      return kMaxNs;
  }
}

// read_longest, with a failure logged as none.
std::optional<int64_t> logged_longest(sqlite::Connection& c, int64_t bid) {
  auto read = read_longest(c, bid);
  if (read) return *read;
  log::warn(detail::kDatastoreTarget, "Failed to read the longest event of bucket row {}: {}", bid,
            read.error().message);
  return std::nullopt;
}

// The longest event of the bucket for a reader beside a writer of this process: the writer's
// published bound when it was seeded before this snapshot, else the longest event of this
// snapshot itself, which then seeds the published bound for later snapshots. The snapshot must
// have begun (the read transaction is open) before the published bound is looked at: a bound
// looked up earlier could miss an event the writer lengthened and committed in between.
std::optional<int64_t> published_longest(StoreInstance& instance, sqlite::Connection& c,
                                         int64_t bid) {
  if (!c.in_read_transaction()) return std::nullopt;
  if (auto known = instance.published->bound(bid, instance.published_seen)) return known;
  std::optional<int64_t> read = logged_longest(c, bid);
  if (read) instance.published->seed(bid, *read);
  return read;
}

// The lowest start an event overlapping a range from `start_ns` can have: `start_ns` less the
// bucket's longest event, saturated at the first storable count; that first count when the
// bound is not kept or cannot be read.
int64_t start_floor(StoreInstance& instance, sqlite::Connection& c, int64_t bid, int64_t start_ns) {
  if (start_ns == kMinNs) return kMinNs;
  std::optional<int64_t> longest;
  const PublishedLongest* shared = instance.published.get();
  if (shared != nullptr && shared->seeding() != PublishedLongest::Seeding::kFailed) {
    // The writer's background seeding serves the writer and its readers; until it is done
    // their reads go unbounded rather than wait for a visit of the bucket's events.
    if (!instance.reads_published) {
      longest = shared->writer_bound(bid);
    } else if (c.in_read_transaction()) {
      longest = shared->bound(bid, instance.published_seen);
    }
  } else if (instance.reads_published && shared != nullptr) {
    longest = published_longest(instance, c, bid);
  } else if (instance.bound_ranged_reads) {
    auto known = instance.longest.find(bid);
    if (known == instance.longest.end()) {
      std::optional<int64_t> read = logged_longest(c, bid);
      if (!read) return kMinNs;
      known = instance.longest.emplace(bid, *read).first;
    }
    longest = known->second;
  }
  // The largest count stands for a length past the 64-bit counts (SQLite held it as a real).
  if (!longest || *longest == kMaxNs) return kMinNs;
  int64_t floor = 0;
  return __builtin_sub_overflow(start_ns, *longest, &floor) ? kMinNs : floor;
}

// Raises the bucket's known longest event to cover a stored [start, end], and the published
// one for readers beside this writer. Called while the write runs, so the published bound is
// raised before the commit that makes the event visible.
void raise_longest(StoreInstance& instance, int64_t bid, std::pair<int64_t, int64_t> range) {
  const int64_t duration = duration_nanos(range.first, range.second);
  if (instance.published && !instance.reads_published) instance.published->raise(bid, duration);
  auto known = instance.longest.find(bid);
  if (known == instance.longest.end()) return;  // read in full when first needed
  known->second = std::max(known->second, duration);
}

// INSERT OR REPLACE with the id of another bucket's event would move that event into this
// bucket; such an id is refused. A free id, or one of this bucket, is fine: false.
Result<bool, std::string> id_of_another_bucket(sqlite::Connection& c, int64_t id, int64_t bid) {
  auto s = c.prepare_cached(kOwnerOfId);
  if (!s) return Err(s.error().message);
  if (auto r = (*s)->bind(1, id); !r) return Err(r.error().message);
  auto row = (*s)->step();
  if (!row) return Err(row.error().message);
  return *row && (*s)->column_int64(0) != bid;
}

// Events without an id are written kRowsPerInsert rows to one statement: SQLite's work per
// statement run (reset, bind, open and close the cursors of the table and both indexes) is
// about a third of a row's cost. A group is written so only when it cannot fail where a row on
// its own would: every row's range and data text are ready first, and a statement that still
// fails (a full disk, say) has written nothing, so the caller's row-by-row path runs over the
// same events and fails at the same event with the same message (unless SQLite ended the
// caller's transaction with it: then the error is the group's first event's). The rows of one
// INSERT get consecutive ids unless the table's largest id is the largest there is (then SQLite
// picks ids at random), which is checked once per call.
constexpr size_t kRowsPerInsert = 32;

std::string grouped_insert_sql() {
  std::string sql = "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES ";
  for (size_t i = 0; i < kRowsPerInsert; ++i) {
    sql += fmt::format("{}(?{}, ?{}, ?{}, ?{})", i == 0 ? "" : ", ", 4 * i + 1, 4 * i + 2,
                       4 * i + 3, 4 * i + 4);
  }
  return sql;
}

class RowGroups {
 public:
  RowGroups(StoreInstance& instance, sqlite::Connection& c, std::string_view bucket_id, int64_t bid)
      : instance_(instance), c_(c), bucket_id_(bucket_id), bid_(bid) {}

  // Writes events [first, first + kRowsPerInsert) by one statement, gives them their ids and
  // widens the bucket's bounds as a row at a time would: true; false (nothing written) when they
  // are not a group of new events that can be written so, or their statement failed inside a
  // transaction that goes on.
  Result<bool, sqlite::SqliteError> insert(std::vector<models::Event>& events, size_t first) {
    if (!usable_ || events.size() - first < kRowsPerInsert) return false;
    for (size_t k = first; k < first + kRowsPerInsert; ++k) {
      if (events[k].id) return false;
    }
    if (!checked_ids_) {
      checked_ids_ = true;
      auto largest = c_.query_int64("SELECT coalesce(max(id), 0) FROM events");
      usable_ = largest && *largest < std::numeric_limits<int64_t>::max() -
                                          static_cast<int64_t>(events.size());
      if (!usable_) return false;
    }
    std::array<std::pair<int64_t, int64_t>, kRowsPerInsert> ranges;
    std::array<std::string, kRowsPerInsert> data;
    for (size_t k = 0; k < kRowsPerInsert; ++k) {
      auto range = stored_range(events[first + k]);
      auto text = json_text(events[first + k].data);
      if (!range || !text) return false;
      ranges[k] = *range;
      data[k] = std::move(*text);
    }
    static const std::string sql = grouped_insert_sql();
    auto st = c_.prepare_cached(sql);
    if (!st) return false;
    Result<void, sqlite::SqliteError> r;
    for (size_t k = 0; r && k < kRowsPerInsert; ++k) {
      const int at = static_cast<int>(4 * k);
      r = (*st)->bind(at + 1, bid_);
      if (r) r = (*st)->bind(at + 2, ranges[k].first);
      if (r) r = (*st)->bind(at + 3, ranges[k].second);
      if (r) r = (*st)->bind(at + 4, std::string_view(data[k]));
    }
    const bool in_transaction = c_.in_transaction();
    if (r) r = (*st)->execute();
    (*st)->reset();
    if (!r) {
      usable_ = false;
      if (in_transaction && !c_.in_transaction()) return Err(std::move(r.error()));
      return false;
    }
    const int64_t last = c_.last_insert_rowid();
    for (size_t k = 0; k < kRowsPerInsert; ++k) {
      models::Event& e = events[first + k];
      e.id = last - static_cast<int64_t>(kRowsPerInsert - 1 - k);
      update_bucket_bounds(instance_, bucket_id_, e);
      raise_longest(instance_, bid_, ranges[k]);
    }
    return true;
  }

 private:
  StoreInstance& instance_;
  sqlite::Connection& c_;
  std::string_view bucket_id_;
  int64_t bid_;
  bool checked_ids_ = false;
  bool usable_ = true;
};

// The rows as events, appended to a list.
class EventList final : public EventRowSink {
 public:
  explicit EventList(std::vector<models::Event>& events) : events_(events) {}
  Result<void, std::string> take(const sqlite::Statement& row,
                                 std::optional<std::pair<int64_t, int64_t>> clip) override {
    auto e = event_from_row(row, clip);
    if (!e) return Err(std::move(e.error()));
    events_.push_back(std::move(*e));
    return {};
  }

 private:
  std::vector<models::Event>& events_;
};

}  // namespace

std::string_view events_table(int32_t schema_version, bool endtime_index) {
  if (schema_version < 5) return kPlainTable;
  if (schema_version >= 6 && endtime_index) return kEndIndexTable;
  return kStartIndexTable;
}

bool outside_nanosecond_range(std::optional<models::Instant> start,
                              std::optional<models::Instant> end) {
  return (start && *start > models::Instant::max_storable()) ||
         (end && *end < models::Instant::min_storable());
}

bool use_endtime_index(const models::Bucket& bucket, int64_t start_ns, int64_t end_ns,
                       bool limit_given, int64_t start_floor) {
  if (limit_given) return false;
  if (!bucket.metadata.start || !bucket.metadata.end) return false;
  std::optional<int64_t> bs = bucket.metadata.start->unix_nanos();
  std::optional<int64_t> be = bucket.metadata.end->unix_nanos();
  if (!bs || !be) return false;
  using Wide = __int128;
  Wide recent = std::max<Wide>(0, Wide(*be) - std::max<Wide>(start_ns, *bs));
  // The start-first index reads the starts from the floor (or the first) up to the end.
  Wide whole = std::min<Wide>(*be, end_ns) - std::max<Wide>(start_floor, *bs);
  return 4 * recent < whole;
}

Result<models::Event, std::string> event_from_row(const sqlite::Statement& row,
                                                  std::optional<std::pair<int64_t, int64_t>> clip) {
  static constexpr const char* kNames[] = {"id", "starttime", "endtime", "data"};
  for (int i = 0; i < 3; ++i) {
    if (row.column_type(i) != sqlite::ColumnType::kInteger) {
      return Err(sqlite::column_type_error(i, kNames[i], row.column_type(i)));
    }
  }
  if (row.column_type(3) != sqlite::ColumnType::kText) {
    return Err(sqlite::column_type_error(3, kNames[3], row.column_type(3)));
  }
  int64_t start = row.column_int64(1);
  int64_t end = row.column_int64(2);
  if (clip) {
    start = std::max(start, clip->first);
    end = std::min(end, clip->second);
  }
  auto data = parse_json_object(row.column_text(3));
  if (!data) {
    return Err(fmt::format("FromSqlConversionFailure(3, Text, {})", debug_quote(data.error())));
  }
  // Built in one go: a default-constructed event would first allocate an empty data object.
  return models::Event{.id = row.column_int64(0),
                       .timestamp = datetime_from_nanos(start),
                       .duration = models::Span::from_nanos(end) - models::Span::from_nanos(start),
                       .data = std::move(*data)};
}

StoreResult<std::vector<models::Event>> insert_events(StoreInstance& instance,
                                                      sqlite::Connection& c,
                                                      std::string_view bucket_id,
                                                      std::vector<models::Event> events) {
  const models::Bucket* bucket = find_bucket(instance, bucket_id);
  if (bucket == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  const int64_t bid = bucket->bid.value_or(0);
  auto s = c.prepare_cached(kInsertEvent);
  if (!s) {
    return Err(internal(
        fmt::format("Failed to prepare insert_events SQL statement: {}", s.error().message)));
  }
  auto fresh = c.prepare_cached(kInsertNewEvent);
  if (!fresh) {
    return Err(internal(
        fmt::format("Failed to prepare insert_events SQL statement: {}", fresh.error().message)));
  }
  RowGroups groups(instance, c, bucket_id, bid);
  for (size_t i = 0; i < events.size();) {
    auto grouped = groups.insert(events, i);
    if (!grouped) {
      return Err(internal(fmt::format("Failed to insert event: {}, {}", events[i].debug(),
                                      grouped.error().message)));
    }
    if (*grouped) {
      i += kRowsPerInsert;
      continue;
    }
    models::Event& e = events[i++];
    auto range = stored_range(e);
    if (!range) return Err(internal(range.error()));
    if (e.id) {
      auto foreign = id_of_another_bucket(c, *e.id, bid);
      if (!foreign) {
        return Err(
            internal(fmt::format("Failed to insert event: {}, {}", e.debug(), foreign.error())));
      }
      if (*foreign) {
        return Err(DatastoreError::foreign_event(
            fmt::format("Failed to insert event: {}, the event id {} {} {}", e.debug(), *e.id,
                        kForeignEventId, bucket_id)));
      }
    }
    auto data = json_text(e.data);
    if (!data) {
      return Err(internal(fmt::format("Failed to insert event: {}, {}", e.debug(), data.error())));
    }
    sqlite::Statement& st = e.id ? **s : **fresh;
    int at = 1;
    Result<void, sqlite::SqliteError> r = st.bind(at++, bid);
    if (r && e.id) r = st.bind(at++, e.id);
    if (r) r = st.bind(at++, range->first);
    if (r) r = st.bind(at++, range->second);
    if (r) r = st.bind(at++, std::string_view(*data));
    if (r) r = st.execute();
    st.reset();
    if (!r) {
      return Err(
          internal(fmt::format("Failed to insert event: {}, {}", e.debug(), r.error().message)));
    }
    update_bucket_bounds(instance, bucket_id, e);
    raise_longest(instance, bid, *range);
    e.id = c.last_insert_rowid();
  }
  return events;
}

StoreResult<void> replace_last_event(StoreInstance& instance, sqlite::Connection& c,
                                     std::string_view bucket_id, int64_t event_id,
                                     const models::Event& event) {
  const models::Bucket* bucket = find_bucket(instance, bucket_id);
  if (bucket == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  auto s = c.prepare_cached(kReplaceLastEvent);
  if (!s) {
    return Err(internal(
        fmt::format("Failed to prepare replace_last_event SQL statement: {}", s.error().message)));
  }
  auto range = stored_range(event);
  if (!range) return Err(internal(range.error()));
  auto data = json_text(event.data);
  if (!data) {
    return Err(internal(
        fmt::format("Failed to execute replace_last_event SQL statement: {}", data.error())));
  }
  Result<void, sqlite::SqliteError> r = (*s)->bind(1, bucket->bid.value_or(0));
  if (r) r = (*s)->bind(2, range->first);
  if (r) r = (*s)->bind(3, range->second);
  if (r) r = (*s)->bind(4, std::string_view(*data));
  if (r) r = (*s)->bind(5, event_id);
  if (r) r = (*s)->execute();
  if (!r) {
    return Err(internal(
        fmt::format("Failed to execute replace_last_event SQL statement: {}", r.error().message)));
  }
  if (c.changes() == 0) {
    return Err(internal(fmt::format(
        "replace_last_event matched 0 rows for event_id {} - cache/DB inconsistency", event_id)));
  }
  update_bucket_bounds(instance, bucket_id, event);
  raise_longest(instance, bucket->bid.value_or(0), *range);
  return {};
}

StoreResult<void> read_event(const StoreInstance& instance, sqlite::Connection& c,
                             std::string_view bucket_id, int64_t event_id, EventRowSink& sink) {
  const models::Bucket* bucket = find_bucket(instance, bucket_id);
  if (bucket == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  auto s = c.prepare_cached(kGetEvent);
  if (!s) {
    return Err(
        internal(fmt::format("Failed to prepare get_event SQL statement: {}", s.error().message)));
  }
  auto map_error = [](const std::string& why) {
    return internal(fmt::format("Failed to map get_event SQL statement: {}", why));
  };
  Result<void, sqlite::SqliteError> r = (*s)->bind(1, bucket->bid.value_or(0));
  if (r) r = (*s)->bind(2, event_id);
  if (!r) return Err(map_error(r.error().message));
  auto row = (*s)->step();
  if (!row) return Err(map_error(row.error().message));
  if (!*row) return Err(DatastoreError::no_such_event(std::string(bucket_id), event_id));
  if (auto taken = sink.take(**s, std::nullopt); !taken) return Err(map_error(taken.error()));
  return {};
}

StoreResult<models::Event> get_event(const StoreInstance& instance, sqlite::Connection& c,
                                     std::string_view bucket_id, int64_t event_id) {
  std::vector<models::Event> events;
  EventList sink(events);
  if (auto read = read_event(instance, c, bucket_id, event_id, sink); !read) {
    return Err(std::move(read.error()));
  }
  return std::move(events.front());
}

StoreResult<void> read_events(StoreInstance& instance, sqlite::Connection& c,
                              std::string_view bucket_id, std::optional<models::Instant> start,
                              std::optional<models::Instant> end, std::optional<uint64_t> limit,
                              EventReadMode mode, EventRowSink& sink) {
  const models::Bucket* bucket = find_bucket(instance, bucket_id);
  if (bucket == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  if (outside_nanosecond_range(start, end)) return {};
  auto [start_ns, end_ns] = range_nanos(start, end);
  if (end_ns < start_ns) {
    log::warn(detail::kDatastoreTarget, "Starttime in event query was lower than endtime!");
    return {};
  }
  // A limit of 2^63 or more binds as a negative number: no limit.
  int64_t limit_param = limit ? static_cast<int64_t>(*limit) : -1;
  const int64_t bid = bucket->bid.value_or(0);
  const int64_t floor = start_floor(instance, c, bid, start_ns);
  const std::string& sql = cached_text(
      table_for(instance, *bucket, start_ns, end_ns, limit.has_value(), floor), /*count=*/false);
  auto s = c.prepare_cached(sql);
  if (!s) {
    return Err(
        internal(fmt::format("Failed to prepare get_events SQL statement: {}", s.error().message)));
  }
  Result<void, sqlite::SqliteError> r = (*s)->bind(1, bid);
  if (r) r = (*s)->bind(2, start_ns);
  if (r) r = (*s)->bind(3, end_ns);
  if (r) r = (*s)->bind(4, limit_param);
  if (r) r = (*s)->bind(5, floor);
  if (!r) {
    return Err(
        internal(fmt::format("Failed to map get_events SQL statement: {}", r.error().message)));
  }
  std::optional<std::pair<int64_t, int64_t>> clip;
  if (mode == EventReadMode::kClipped || mode == EventReadMode::kClippedNoShortList)
    clip = std::pair{start_ns, end_ns};
  for (;;) {
    auto row = (*s)->step();
    if (!row) {
      std::string text =
          fmt::format("Failed to read events in bucket {}: {}", bucket_id, row.error().message);
      if (mode == EventReadMode::kStrict || mode == EventReadMode::kClippedNoShortList)
        return Err(internal(std::move(text)));
      log::warn(detail::kDatastoreTarget, "{}", text);
      break;
    }
    if (!*row) break;
    if (auto taken = sink.take(**s, clip); !taken) {
      std::string text = fmt::format("Corrupt event in bucket {}: {}", bucket_id, taken.error());
      if (mode == EventReadMode::kStrict)
        return Err(DatastoreError::corrupt_event(std::move(text)));
      log::warn(detail::kDatastoreTarget, "{}", text);
    }
  }
  return {};
}

StoreResult<std::vector<models::Event>> get_events(StoreInstance& instance, sqlite::Connection& c,
                                                   std::string_view bucket_id,
                                                   std::optional<models::Instant> start,
                                                   std::optional<models::Instant> end,
                                                   std::optional<uint64_t> limit,
                                                   EventReadMode mode) {
  std::vector<models::Event> events;
  if (limit && static_cast<int64_t>(*limit) > 0)
    events.reserve(static_cast<size_t>(std::min<uint64_t>(*limit, 4096)));
  EventList sink(events);
  if (auto read = read_events(instance, c, bucket_id, start, end, limit, mode, sink); !read) {
    return Err(std::move(read.error()));
  }
  return events;
}

StoreResult<int64_t> get_event_count(StoreInstance& instance, sqlite::Connection& c,
                                     std::string_view bucket_id,
                                     std::optional<models::Instant> start,
                                     std::optional<models::Instant> end) {
  const models::Bucket* bucket = find_bucket(instance, bucket_id);
  if (bucket == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  if (outside_nanosecond_range(start, end)) return int64_t{0};
  auto [start_ns, end_ns] = range_nanos(start, end);
  if (end_ns < start_ns) {
    log::warn(detail::kDatastoreTarget, "Endtime in event count query was lower than starttime!");
    return int64_t{0};
  }
  const int64_t bid = bucket->bid.value_or(0);
  const int64_t floor = start_floor(instance, c, bid, start_ns);
  const std::string& sql =
      cached_text(table_for(instance, *bucket, start_ns, end_ns, false, floor), /*count=*/true);
  auto s = c.prepare_cached(sql);
  if (!s) {
    return Err(internal(
        fmt::format("Failed to prepare get_event_count SQL statement: {}", s.error().message)));
  }
  auto fail = [](const sqlite::SqliteError& e) {
    return internal(fmt::format("Failed to query get_event_count SQL statement: {}", e.message));
  };
  Result<void, sqlite::SqliteError> r = (*s)->bind(1, bid);
  if (r) r = (*s)->bind(2, start_ns);
  if (r) r = (*s)->bind(3, end_ns);
  if (r) r = (*s)->bind(4, floor);
  if (!r) return Err(fail(r.error()));
  auto row = (*s)->step();
  if (!row) return Err(fail(row.error()));
  if (!*row)
    return Err(fail(
        sqlite::SqliteError{sqlite::kSqliteDone, sqlite::kSqliteDone, "Query returned no rows"}));
  return (*s)->column_int64(0);
}

StoreResult<void> delete_events_by_id(StoreInstance& instance, sqlite::Connection& c,
                                      std::string_view bucket_id,
                                      const std::vector<int64_t>& event_ids) {
  const models::Bucket* bucket = find_bucket(instance, bucket_id);
  if (bucket == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  const int64_t bid = bucket->bid.value_or(0);
  {
    auto s = c.prepare_cached(kDeleteEvent);
    if (!s) {
      return Err(internal(fmt::format("Failed to prepare delete_events_by_id SQL statement: {}",
                                      s.error().message)));
    }
    for (int64_t id : event_ids) {
      Result<void, sqlite::SqliteError> r = (*s)->bind(1, bid);
      if (r) r = (*s)->bind(2, id);
      if (r) r = (*s)->execute();
      (*s)->reset();
      if (!r) {
        return Err(internal(fmt::format("Failed to delete event with id {} in bucket {}: {}", id,
                                        bucket_id, r.error().debug())));
      }
    }
  }
  // refresh_bucket_bounds
  auto s = c.prepare_cached(kRefreshBounds);
  if (!s) {
    return Err(internal(fmt::format("Failed to prepare refresh_bucket_bounds SQL statement: {}",
                                    s.error().message)));
  }
  auto fail = [](const std::string& why) {
    return internal(fmt::format("Failed to query refresh_bucket_bounds SQL statement: {}", why));
  };
  auto r = (*s)->bind(1, bid);
  if (!r) return Err(fail(r.error().debug()));
  auto row = (*s)->step();
  if (!row) return Err(fail(row.error().debug()));
  if (!*row) {
    return Err(
        fail(sqlite::SqliteError{sqlite::kSqliteDone, sqlite::kSqliteDone, "Query returned no rows"}
                 .debug()));
  }
  std::optional<models::Instant> lo, hi;
  for (int i : {0, 1}) {
    sqlite::ColumnType t = (*s)->column_type(i);
    if (t == sqlite::ColumnType::kNull) continue;
    if (t != sqlite::ColumnType::kInteger) {
      return Err(fail(sqlite::column_type_error(i, i == 0 ? "min(starttime)" : "max(endtime)", t)));
    }
    (i == 0 ? lo : hi) = datetime_from_nanos((*s)->column_int64(i));
  }
  auto it = instance.buckets.find(bucket_id);
  if (it != instance.buckets.end()) {
    it->second.metadata.start = lo;
    it->second.metadata.end = hi;
  }
  return {};
}

}  // namespace qx::datastore

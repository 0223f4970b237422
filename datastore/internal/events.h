// Event operations on a store's connection: insert, replace, read by id, read and count by
// time range, delete by id. Bucket lookups go to the cache in StoreInstance; none of these
// begins or ends a transaction. Run on the store worker's thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/store_instance.h"
#include "datastore/sqlite/connection.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/instant.h"

namespace qx::datastore {

enum class EventReadMode {
  kClipped = 0,    // cut to the range; unreadable rows skipped with a warning
  kUnclipped = 1,  // as stored; unreadable rows skipped with a warning
  kStrict = 2,     // as stored; an unreadable row or a stepping failure is an error
  // Cut to the range; unreadable rows skipped, a stepping failure (a corrupt page, I/O) is an
  // error: a peer's file must not pass a short list off as its whole history.
  kClippedNoShortList = 3,
};

// Stores the events in order and returns them with their row ids. An event with an id takes
// that row when it is free or belongs to this bucket; an id of another bucket's event is
// refused (InternalError) and nothing of that event is written. Events before a failing one
// stay written. NoSuchBucket, InternalError.
StoreResult<std::vector<models::Event>> insert_events(StoreInstance& instance,
                                                      sqlite::Connection& connection,
                                                      std::string_view bucket_id,
                                                      std::vector<models::Event> events);

// Writes the event's start, end and data over row `event_id` of the bucket.
StoreResult<void> replace_last_event(StoreInstance& instance, sqlite::Connection& connection,
                                     std::string_view bucket_id, int64_t event_id,
                                     const models::Event& event);

StoreResult<models::Event> get_event(const StoreInstance& instance, sqlite::Connection& connection,
                                     std::string_view bucket_id, int64_t event_id);

// What a read does with each row (id, starttime, endtime, data): takes it, cut to `clip` when
// given, or gives the conversion error's text and takes nothing.
class EventRowSink {
 public:
  virtual ~EventRowSink() = default;
  virtual Result<void, std::string> take(const sqlite::Statement& row,
                                         std::optional<std::pair<int64_t, int64_t>> clip) = 0;
};

// get_event with the row handed to `sink`; a row it refuses fails as unreadable data does.
StoreResult<void> read_event(const StoreInstance& instance, sqlite::Connection& connection,
                             std::string_view bucket_id, int64_t event_id, EventRowSink& sink);

// Events overlapping [start, end] (both inclusive), newest start first, then earlier end, then
// lower id. With `instance.bound_ranged_reads` the index range starts at start less the
// bucket's longest event (read from the table at the bucket's first such read).
StoreResult<std::vector<models::Event>> get_events(
    StoreInstance& instance, sqlite::Connection& connection, std::string_view bucket_id,
    std::optional<models::Instant> start, std::optional<models::Instant> end,
    std::optional<uint64_t> limit, EventReadMode mode);

// get_events with each row handed to `sink` in order; rows it refuses are handled by `mode`.
StoreResult<void> read_events(StoreInstance& instance, sqlite::Connection& connection,
                              std::string_view bucket_id, std::optional<models::Instant> start,
                              std::optional<models::Instant> end, std::optional<uint64_t> limit,
                              EventReadMode mode, EventRowSink& sink);

StoreResult<int64_t> get_event_count(StoreInstance& instance, sqlite::Connection& connection,
                                     std::string_view bucket_id,
                                     std::optional<models::Instant> start,
                                     std::optional<models::Instant> end);

// Deletes the bucket's rows with these ids (others are passed over), then recomputes the
// bucket's cached bounds from the table.
StoreResult<void> delete_events_by_id(StoreInstance& instance, sqlite::Connection& connection,
                                      std::string_view bucket_id,
                                      const std::vector<int64_t>& event_ids);

// A row (id, starttime, endtime, data) as an event, optionally cut to [lo, hi] nanoseconds;
// the conversion error's text otherwise.
Result<models::Event, std::string> event_from_row(const sqlite::Statement& row,
                                                  std::optional<std::pair<int64_t, int64_t>> clip);

// Whether a query over [start_ns, end_ns] should go through the endtime-first index.
// `start_floor`: the lowest start an overlapping event can have (the first storable count when
// nothing bounds it).
bool use_endtime_index(const models::Bucket& bucket, int64_t start_ns, int64_t end_ns,
                       bool limit_given, int64_t start_floor = std::numeric_limits<int64_t>::min());

// The table expression of the event queries for a schema version.
std::string_view events_table(int32_t schema_version, bool endtime_index);

// Every 64-bit nanosecond count as an instant.
inline models::Instant datetime_from_nanos(int64_t ns) {
  return models::Instant::from_unix_nanos(ns);
}

// Whether a range lies wholly outside the storable instants (start after the last, or end
// before the first).
bool outside_nanosecond_range(std::optional<models::Instant> start,
                              std::optional<models::Instant> end);

}  // namespace qx::datastore

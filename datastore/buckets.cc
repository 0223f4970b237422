/*
 * Keeps the buckets table and its in-memory copy in a StoreInstance in step. get_stored_buckets
 * fills the copy from the database, lookups answer from it alone, and creating or deleting a
 * bucket writes SQL first and changes the copy only once that succeeded. bucket_signature
 * condenses the table into a few values stored with the copy, against which a later reading can be
 * compared. The instance also holds per-bucket entries in `longest`, keyed by row id, which are
 * dropped whenever they might no longer match the rows.
 */
#include "datastore/internal/buckets.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "datastore/internal/created_text.h"
#include "datastore/internal/events.h"
#include "datastore/internal/json_text.h"
#include "datastore/internal/log_targets.h"
#include "platform/log.h"

namespace qx::datastore {

namespace {

constexpr const char* kInsertBucket =
    "\n                INSERT INTO buckets (name, type, client, hostname, created, data)"
    "\n                VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The bounds are two lookups per bucket (each one seek into an index that starts with the
// bucket row), not a grouped join that visits every event.
constexpr const char* kSelectBuckets =
    "\n            SELECT  buckets.id, buckets.name, buckets.type, buckets.client,"
    "\n                    buckets.hostname, buckets.created,"
    "\n                    (SELECT min(starttime) FROM events WHERE bucketrow = buckets.id),"
    "\n                    (SELECT max(endtime) FROM events WHERE bucketrow = buckets.id),"
    "\n                    buckets.data"
    "\n            FROM buckets"
    "\n            ;";

// Two subqueries: a bare count(*) counts b-tree cells without visiting rows one by one, and a
// bare max(id) is one seek; together in one SELECT they would visit every row.
constexpr const char* kBucketCountAndMaxId =
    "SELECT (SELECT count(*) FROM buckets), (SELECT coalesce(max(id), 0) FROM buckets)";
// Searches the table's own CREATE statement. instr gives a position from 1, or 0 when the word is
// absent, and upper makes the search ignore case.
constexpr const char* kBucketIdsNeverReused =
    "SELECT instr(upper(sql), 'AUTOINCREMENT') > 0 FROM sqlite_master "
    "WHERE type = 'table' AND name = 'buckets'";
// Names joined by line feeds in row id order, such as "a", line feed, "b". group_concat over no
// rows is NULL, which coalesce turns into an empty text.
constexpr const char* kBucketNames =
    "SELECT coalesce(group_concat(name, char(10)), '') FROM (SELECT id, name FROM buckets ORDER "
    "BY id)";

models::Instant now_utc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return models::Instant::from_unix_nanos(ns);
}

// One row of the bucket query, or the reason it cannot be read.
Result<models::Bucket, std::string> bucket_from_row(sqlite::Statement& s) {
  static constexpr const char* kNames[] = {"id",
                                           "name",
                                           "type",
                                           "client",
                                           "hostname",
                                           "created",
                                           "min(events.starttime)",
                                           "max(events.endtime)",
                                           "data"};
  // The numbers are column positions in kSelectBuckets and also index kNames, so the query, the
  // names and these lists must change together. Testing types first matters because SQLite would
  // convert a wrong one without complaint.
  for (int i : {1, 2, 3, 4, 5, 8}) {
    if (s.column_type(i) != sqlite::ColumnType::kText) {
      return Err(sqlite::column_type_error(i, kNames[i], s.column_type(i)));
    }
  }
  for (int i : {0}) {
    if (s.column_type(i) != sqlite::ColumnType::kInteger) {
      return Err(sqlite::column_type_error(i, kNames[i], s.column_type(i)));
    }
  }
  models::Bucket b;
  b.bid = s.column_int64(0);
  b.id = std::string(s.column_text(1));
  b._type = std::string(s.column_text(2));
  b.client = std::string(s.column_text(3));
  b.hostname = std::string(s.column_text(4));
  std::string_view created = s.column_text(5);
  b.created = parse_created_text(created);
  if (!b.created) {
    return Err(fmt::format("FromSqlConversionFailure(5, Text, {})",
                           debug_quote(fmt::format("invalid date-time: {}", created))));
  }
  // min and max over no events are NULL, so a bucket without events keeps both bounds unset.
  for (int i : {6, 7}) {
    sqlite::ColumnType t = s.column_type(i);
    if (t == sqlite::ColumnType::kNull) continue;
    if (t != sqlite::ColumnType::kInteger) return Err(sqlite::column_type_error(i, kNames[i], t));
    models::Instant at = models::Instant::from_unix_nanos(s.column_int64(i));
    (i == 6 ? b.metadata.start : b.metadata.end) = at;
  }
  auto data = parse_json_object(s.column_text(8));
  if (!data) return Err(fmt::format("Failed to parse data to JSON: {}", data.error()));
  b.data = std::move(*data);
  return b;
}

}  // namespace

// The pointer leads into the cache and is good only while that entry stays there; null means the
// bucket is unknown. The database is not asked.
const models::Bucket* find_bucket(const StoreInstance& instance, std::string_view bucket_id) {
  auto it = instance.buckets.find(bucket_id);
  return it == instance.buckets.end() ? nullptr : &it->second;
}

// Hands out a copy, which later changes to the cache do not affect.
StoreResult<models::Bucket> get_bucket(const StoreInstance& instance, std::string_view bucket_id) {
  const models::Bucket* b = find_bucket(instance, bucket_id);
  if (b == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  return *b;
}

BucketMap all_buckets(const StoreInstance& instance) {
  return BucketMap(instance.buckets.begin(), instance.buckets.end());
}

// Stores the row, then caches the bucket, then stores any events that came with it. An error from
// the events is returned after the bucket itself is already in the table and the cache.
StoreResult<void> create_bucket(StoreInstance& instance, sqlite::Connection& c,
                                models::Bucket bucket) {
  // Filled in before the insert, so the table and the cache get the same creation time.
  if (!bucket.created) bucket.created = now_utc();
  auto data = json_text(bucket.data);
  if (!data) {
    return Err(DatastoreError::internal(
        fmt::format("Failed to execute create_bucket SQL statement: {}", data.error())));
  }
  {
    auto s = c.prepare_cached(kInsertBucket);
    if (!s) {
      return Err(DatastoreError::internal(
          fmt::format("Failed to prepare create_bucket SQL statement: {}", s.error().message)));
    }
    std::string created = created_text(*bucket.created);
    // Each step runs only if the one before it worked, so r ends up holding the first failure.
    Result<void, sqlite::SqliteError> r = (*s)->bind(1, std::string_view(bucket.id));
    if (r) r = (*s)->bind(2, std::string_view(bucket._type));
    if (r) r = (*s)->bind(3, std::string_view(bucket.client));
    if (r) r = (*s)->bind(4, std::string_view(bucket.hostname));
    if (r) r = (*s)->bind(5, std::string_view(created));
    if (r) r = (*s)->bind(6, std::string_view(*data));
    if (r) r = (*s)->execute();
    if (!r) {
      // A constraint failure is reported as a bucket that already exists; other failures keep
      // SQLite's text.
      if (r.error().code == sqlite::kSqliteConstraint) {
        return Err(DatastoreError::bucket_already_exists(bucket.id));
      }
      return Err(DatastoreError::internal(
          fmt::format("Failed to execute create_bucket SQL statement: {}", r.error().message)));
    }
  }
  log::info(detail::kDatastoreTarget, "Created bucket {}", bucket.id);
  // Must be read before insert_events, whose own inserts would change the connection's last row
  // id.
  bucket.bid = c.last_insert_rowid();
  // Not assumed empty: read from the table when first needed.
  instance.longest.erase(*bucket.bid);
  // Taken out first so that the cached bucket does not carry its events in memory.
  std::optional<models::TryVec> events = std::move(bucket.events);
  bucket.events.reset();
  // Copied because the bucket is moved into the map on the next line, while the id is still needed
  // for the events.
  std::string id = bucket.id;
  // The cache entry, row id included, is in place before insert_events, which receives only the
  // instance and the bucket's id.
  instance.buckets.insert_or_assign(id, std::move(bucket));
  if (events) {
    auto stored = insert_events(instance, c, id, std::move(*events).into_events());
    if (!stored) return Err(std::move(stored.error()));
  }
  return {};
}

StoreResult<void> delete_bucket(StoreInstance& instance, sqlite::Connection& c,
                                std::string_view bucket_id) {
  const models::Bucket* b = find_bucket(instance, bucket_id);
  if (b == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  // Copied out because b points into the cache entry that is erased below, while the id is still
  // needed for `longest`.
  int64_t bid = b->bid.value_or(0);
  // No transaction is opened here; if the second delete fails, undoing the first is up to the
  // caller.
  for (const char* sql :
       {"DELETE FROM events WHERE bucketrow = ?1", "DELETE FROM buckets WHERE id = ?1"}) {
    auto s = c.prepare(sql);
    if (!s) return Err(DatastoreError::internal(s.error().message));
    auto r = s->bind(1, bid);
    if (r) r = s->execute();
    if (!r) return Err(DatastoreError::internal(r.error().message));
  }
  // Reached only when both deletes worked, so after a failure the cache still lists the bucket.
  instance.buckets.erase(instance.buckets.find(bucket_id));
  instance.longest.erase(bid);
  return {};
}

// Gives equal results for an unchanged set of buckets. With AUTOINCREMENT the count and largest id
// are enough; otherwise the names are added.
StoreResult<BucketSignature> bucket_signature(sqlite::Connection& c) {
  auto fail = [](const sqlite::SqliteError& e) {
    return DatastoreError::internal(fmt::format("Failed to read bucket signature: {}", e.message));
  };
  auto no_rows = [&] {
    return fail(
        sqlite::SqliteError{sqlite::kSqliteDone, sqlite::kSqliteDone, "Query returned no rows"});
  };
  BucketSignature sig;
  {
    auto s = c.prepare_cached(kBucketCountAndMaxId);
    if (!s) return Err(fail(s.error()));
    auto row = (*s)->step();
    if (!row) return Err(fail(row.error()));
    if (!*row) return Err(no_rows());
    sig.count = (*s)->column_int64(0);
    sig.max_id = (*s)->column_int64(1);
  }
  // Without AUTOINCREMENT a deleted last bucket's row id is handed out again, so a bucket
  // replaced by another keeps count and largest id: only its name tells them apart.
  auto never_reused = c.prepare_cached(kBucketIdsNeverReused);
  if (!never_reused) return Err(fail(never_reused.error()));
  auto row = (*never_reused)->step();
  if (!row) return Err(fail(row.error()));
  // With ids 1 and 2, replacing bucket 2 gives id 3 under AUTOINCREMENT, so the largest id shows
  // the change. Without it the new bucket gets id 2 again, and the names below are needed.
  if (*row && (*never_reused)->column_int64(0) != 0) return sig;
  auto s = c.prepare_cached(kBucketNames);
  if (!s) return Err(fail(s.error()));
  row = (*s)->step();
  if (!row) return Err(fail(row.error()));
  if (!*row) return Err(no_rows());
  sig.names = std::string((*s)->column_text(0));
  return sig;
}

StoreResult<void> get_stored_buckets(StoreInstance& instance, sqlite::Connection& c) {
  // Read before the rows. If another writer adds a bucket in between, the stored signature is
  // older than the cache, so a later comparison shows a difference instead of hiding one.
  auto sig = bucket_signature(c);
  if (!sig) return Err(std::move(sig.error()));
  auto s = c.prepare_cached(kSelectBuckets);
  if (!s) {
    return Err(DatastoreError::internal(
        fmt::format("Failed to prepare get_stored_buckets SQL statement: {}", s.error().message)));
  }
  auto corrupt = [](const std::string& why) {
    return DatastoreError::internal(
        fmt::format("Failed to parse bucket from SQLite, database is corrupt! {}", why));
  };
  // Rows gather in a local map, so an unreadable row leaves the instance's buckets, signature and
  // `longest` as they were.
  StringMap<models::Bucket> loaded;
  for (;;) {
    auto row = (*s)->step();
    if (!row) return Err(corrupt(row.error().debug()));
    if (!*row) break;
    auto b = bucket_from_row(**s);
    if (!b) return Err(corrupt(b.error()));
    std::string id = b->id;
    loaded.insert_or_assign(std::move(id), std::move(*b));
  }
  instance.buckets = std::move(loaded);
  instance.signature = std::move(*sig);
  // Rows may have changed behind the cache (a rolled-back write, another writer).
  instance.longest.clear();
  return {};
}

// Widens the cached bounds to take in an event, without reading the table. With bounds 10 to 20,
// an event from 5 to 35 gives 5 to 35, and one from 12 to 15 changes nothing. Bounds never shrink
// here, so deleted events need a reload to show.
void update_bucket_bounds(StoreInstance& instance, std::string_view bucket_id,
                          const models::Event& event) {
  auto it = instance.buckets.find(bucket_id);
  // An unknown bucket is passed over without an error.
  if (it == instance.buckets.end()) return;
  models::BucketMetadata& m = it->second.metadata;
  if (!m.start || event.timestamp < *m.start) m.start = event.timestamp;
  models::Instant end = event.endtime();
  if (!m.end || end > *m.end) m.end = end;
}

}  // namespace qx::datastore

/*
 * Folds a heartbeat into the bucket's newest event or stores it as a new row. The last event comes
 * from the cache, or from a one-row read when the cache gives none. transform::heartbeat then
 * decides between overwriting that row and inserting, and the written event goes back to the
 * cache.
 */
#include "datastore/internal/heartbeat_merge.h"

#include <optional>
#include <utility>
#include <vector>

#include "datastore/internal/buckets.h"
#include "datastore/internal/events.h"
#include "datastore/internal/log_targets.h"
#include "platform/log.h"
#include "transform/heartbeat.h"

namespace qx::datastore {

namespace {

StoreResult<models::Event> store_new(StoreInstance& instance, sqlite::Connection& c,
                                     std::string_view bucket_id, models::Event heartbeat) {
  std::vector<models::Event> one;
  one.push_back(std::move(heartbeat));
  auto stored = insert_events(instance, c, bucket_id, std::move(one));
  if (!stored) return Err(std::move(stored.error()));
  return std::move(stored->front());
}

}  // namespace

StoreResult<models::Event> merge_heartbeat(StoreInstance& instance, sqlite::Connection& c,
                                           std::string_view bucket_id, models::Event heartbeat,
                                           double pulsetime, LastEventCache& cache) {
  // Checked before the cache is touched, so an unknown bucket id changes nothing.
  if (find_bucket(instance, bucket_id) == nullptr) {
    return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  }
  std::optional<models::Event> last = cache.take(bucket_id);
  if (!last) {
    // Without bounds, newest start first and limit 1 give the bucket's latest event.
    auto read =
        get_events(instance, c, bucket_id, std::nullopt, std::nullopt, 1, EventReadMode::kClipped);
    if (!read) return Err(std::move(read.error()));
    if (read->empty()) return store_new(instance, c, bucket_id, std::move(heartbeat));
    last = std::move(read->front());
  }

  std::optional<models::Event> merged = transform::heartbeat(*last, heartbeat, pulsetime);
  models::Event result;
  if (!merged) {
    log::debug(detail::kDatastoreTarget, "Failed to merge heartbeat");
    auto stored = store_new(instance, c, bucket_id, std::move(heartbeat));
    if (!stored) return Err(std::move(stored.error()));
    result = std::move(*stored);
  } else {
    log::debug(detail::kDatastoreTarget, "Merged heartbeat successfully");
    // The merge overwrites a row by id, so it cannot go on without one.
    if (!last->id) return Err(DatastoreError::internal("last_event has no ID"));
    auto r = replace_last_event(instance, c, bucket_id, *last->id, *merged);
    if (!r) return Err(std::move(r.error()));
    result = std::move(*merged);
    // The result keeps the overwritten row's id: merging into row 7 returns id 7.
    result.id = last->id;
  }
  // Failed writes return earlier, so the cache is given only an event that was stored.
  cache.set_known(bucket_id, result);
  return result;
}

}  // namespace qx::datastore

// The requests a store worker serves, one function each, one at a time on its thread.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datastore/internal/buckets.h"
#include "datastore/internal/event_json.h"
#include "datastore/internal/events.h"
#include "datastore/internal/export.h"
#include "datastore/internal/heartbeat_merge.h"
#include "datastore/internal/key_value.h"
#include "datastore/internal/log_targets.h"
#include "datastore/internal/privacy_filter.h"
#include "datastore/internal/store_worker.h"
#include "platform/log.h"

namespace qx::datastore::detail {
namespace {

// A single savepoint name serves every write, so write steps follow one another and are not
// nested. ROLLBACK TO undoes the work but leaves the savepoint open, which is why an undo also
// needs the release.
constexpr std::string_view kSavepoint = "SAVEPOINT write_request";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO write_request";
constexpr std::string_view kReleaseSavepoint = "RELEASE write_request";

}  // namespace

// Keeps a reader's cached bucket list in step with the database, with the cheapest test first. If
// the version seen was 7 and is still 7, nothing more is read; if it is now 8 but the signature
// matches, only the 8 is remembered; otherwise the list is reloaded. A writer returns at once.
void StoreWorker::check_bucket_signature() {
  if (!is_reader_) return;
  // The data version moves whenever another connection has committed; until it does, nothing
  // can have changed and the signature need not be read.
  std::optional<int64_t> now;
  if (auto version = c().prepare_cached("PRAGMA data_version")) {
    if (auto row = (*version)->step(); row && *row) now = (*version)->column_int64(0);
  }
  // A version that could not be read leaves `now` empty, and the signature is then compared on
  // every call.
  if (now && now == seen_data_version_) return;
  auto sig = bucket_signature(c());
  if (sig && *sig == instance_.signature) {
    seen_data_version_ = now;
    return;
  }
  // A failed reload is only logged, and the request goes on with the list as it stands. The seen
  // version stays at its old value, so the next request tries again.
  if (auto r = get_stored_buckets(instance_, c()); !r) {
    log::warn(kWorkerTarget, "Reader failed to reload bucket list: {}", r.error().debug());
    return;
  }
  seen_data_version_ = now;
}

// A write to a stopwatch bucket asks for a commit instead of waiting for more events to gather. An
// unknown bucket is an error, which inside write_step also rolls the write back.
StoreResult<void> StoreWorker::apply_stopwatch_rule(std::string_view bucket_id) {
  const models::Bucket* b = find_bucket(instance_, bucket_id);
  if (b == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  if (b->_type == kStopwatchBucketType) commit_pending_ = true;
  return {};
}

// Runs `write` inside a savepoint, so that a request of several statements takes effect as a whole
// or not at all, while earlier requests in the same open transaction are kept. `write` returns a
// StoreResult, and its error reaches the caller unchanged after the undo.
template <class F>
auto StoreWorker::write_step(std::string_view bucket_id, F&& write) -> decltype(write()) {
  if (auto r = c().execute(kSavepoint); !r) {
    last_events_.mark_unknown(bucket_id);
    return Err(DatastoreError::internal(r.error().message));
  }
  auto result = write();
  if (result) {
    // If the release fails, the successful result is thrown away and the write undone, so the
    // caller is never handed events that the store did not keep.
    if (auto r = c().execute(kReleaseSavepoint); !r) {
      undo_failed_write(bucket_id);
      return Err(DatastoreError::internal(r.error().message));
    }
    return result;
  }
  undo_failed_write(bucket_id);
  return result;
}

// The order matters: the database goes back first, then the caches are renewed from it. Reloading
// before the rollback would read the very rows that are about to vanish. A failed reload is logged
// only, since the caller already gets the error of the write.
void StoreWorker::undo_failed_write(std::string_view bucket_id) {
  // Deliberately ignored: when the savepoint cannot be rolled back the transaction is gone
  // already, and the caches are rebuilt from the database either way.
  (void)c().execute(kRollbackToSavepoint);
  (void)c().execute(kReleaseSavepoint);
  last_events_.mark_unknown(bucket_id);
  // The bucket cache (rows, bounds) may hold what the savepoint undid.
  if (auto reload = get_stored_buckets(instance_, c()); !reload) {
    log::error(kWorkerTarget, "Failed to reload the bucket list after a failed write: {}",
               reload.error().debug());
  }
}

StoreResult<void> StoreWorker::load_buckets_for_export() {
  if (!is_reader_) return {};
  // The signature follows only the bucket list, not the bounds that the writer's inserts move,
  // and an export writes both: it reads them in its own transaction, which its events share.
  return get_stored_buckets(instance_, c());
}

StoreResult<StagingFile> StoreWorker::serve(request::ExportBucketsJson& r) {
  if (auto loaded = load_buckets_for_export(); !loaded) return Err(std::move(loaded.error()));
  return serve_export(instance_, c(), std::move(r));
}

StoreResult<StagingFile> StoreWorker::serve(request::ExportEventsCsv& r) {
  if (auto loaded = load_buckets_for_export(); !loaded) return Err(std::move(loaded.error()));
  return serve_export(instance_, c(), std::move(r));
}

// Creates the bucket and stores its events, first those held in the request and then those drawn
// from `more_events`, all in one write step. A batch that fails halfway therefore takes the new
// bucket and the earlier batches with it.
StoreResult<void> StoreWorker::serve(request::CreateBucket& r) {
  models::Bucket bucket = std::move(r.bucket);
  // The events are held once: taken out of the bucket, filtered in place, stored after it.
  std::vector<models::Event> events;
  if (bucket.events) {
    events = std::move(*bucket.events).into_events();
    bucket.events.reset();
    apply_privacy_filters_to_list(privacy_rules_, bucket.id, events);
  }
  // Copied because the bucket is moved into create_bucket, while the id is needed for the inserts
  // and for the undo.
  const std::string id = bucket.id;
  auto res = write_step(id, [&]() -> StoreResult<void> {
    if (auto created = create_bucket(instance_, c(), std::move(bucket)); !created) return created;
    if (!events.empty()) {
      auto stored = insert_events(instance_, c(), id, std::exchange(events, {}));
      if (!stored) return Err(std::move(stored.error()));
    }
    // An empty batch from the source ends the loop, but one emptied by the privacy rules must not.
    // With batches of 3, 2, 4 and 0 events where the rules drop both events of the second, 3 and
    // then 4 are stored. Testing for empty only after the filter would lose the 4.
    while (r.more_events) {
      auto batch = r.more_events();
      if (!batch) {
        return Err(DatastoreError::internal(
            fmt::format("Failed to read the events of bucket {}: {}", id, batch.error())));
      }
      if (batch->empty()) break;
      apply_privacy_filters_to_list(privacy_rules_, id, *batch);
      if (batch->empty()) continue;
      auto stored = insert_events(instance_, c(), id, std::move(*batch));
      if (!stored) return Err(std::move(stored.error()));
    }
    return {};
  });
  if (!res) return res;
  commit_pending_ = true;
  return {};
}

// The remembered last event is dropped before the delete, so a later bucket with the same id
// cannot merge a heartbeat into an event that is gone.
StoreResult<void> StoreWorker::serve(request::DeleteBucket& r) {
  last_events_.remove(r.bucket_id);
  auto res = write_step(r.bucket_id, [&] { return delete_bucket(instance_, c(), r.bucket_id); });
  if (!res) return res;
  commit_pending_ = true;
  return {};
}

StoreResult<models::Bucket> StoreWorker::serve(request::GetBucket& r) {
  check_bucket_signature();
  return get_bucket(instance_, r.bucket_id);
}

StoreResult<BucketMap> StoreWorker::serve(request::GetBuckets&) {
  check_bucket_signature();
  return all_buckets(instance_);
}

// Filters first, so dropped events never reach the database. When none remain, the reply is an
// empty list and no savepoint is opened.
StoreResult<std::vector<models::Event>> StoreWorker::serve(request::InsertEvents& r) {
  apply_privacy_filters_to_list(privacy_rules_, r.bucket_id, r.events);
  if (r.events.empty()) return std::vector<models::Event>{};
  auto stored = write_step(r.bucket_id, [&]() -> StoreResult<std::vector<models::Event>> {
    auto s = insert_events(instance_, c(), r.bucket_id, std::move(r.events));
    if (!s) return s;
    if (auto sw = apply_stopwatch_rule(r.bucket_id); !sw) return Err(std::move(sw.error()));
    return s;
  });
  if (!stored) return stored;
  // Counts the stored events, not the received ones. The last event is then marked unknown,
  // because any of the inserted events may have become the newest in the bucket.
  uncommitted_events_ += stored->size();
  last_events_.mark_unknown(r.bucket_id);
  return stored;
}

StoreResult<std::vector<std::optional<models::Event>>> StoreWorker::serve(
    request::PreviewPrivacyFilters& r) {
  return preview_privacy_filters_on_list(privacy_rules_, r.bucket_id, std::move(r.events));
}

// Merges the heartbeat into the bucket's last event or inserts it. One dropped by a privacy rule
// writes nothing and still gets an answer: the last event if it is known, else the heartbeat
// itself. The event is moved out of the request only when there are no rules, and then `kept` is
// filled, so the early return never hands back a moved-from event.
StoreResult<models::Event> StoreWorker::serve(request::Heartbeat& r) {
  // The heartbeat as received is needed only when a rule might drop it.
  std::optional<models::Event> kept =
      privacy_rules_.empty() ? std::optional<models::Event>(std::move(r.event))
                             : apply_privacy_filters(privacy_rules_, r.bucket_id, r.event);
  if (!kept) {
    if (const models::Event* last = last_events_.known(r.bucket_id)) return *last;
    return std::move(r.event);
  }
  // One statement (the merge's UPDATE or the INSERT) writes, so no savepoint is needed: a
  // failed statement leaves nothing behind.
  auto merged =
      merge_heartbeat(instance_, c(), r.bucket_id, std::move(*kept), r.pulsetime, last_events_);
  if (!merged) {
    last_events_.mark_unknown(r.bucket_id);
    return merged;
  }
  // A merge counts like an insert: both leave a change that is not yet committed.
  uncommitted_events_ += 1;
  if (auto sw = apply_stopwatch_rule(r.bucket_id); !sw) return Err(std::move(sw.error()));
  return merged;
}

StoreResult<models::Event> StoreWorker::serve(request::GetEvent& r) {
  check_bucket_signature();
  return get_event(instance_, c(), r.bucket_id, r.event_id);
}

StoreResult<std::string> StoreWorker::serve(request::GetEventJson& r) {
  check_bucket_signature();
  return get_event_json(instance_, c(), r.bucket_id, r.event_id);
}

// `raw` wins over the open mode. Both event reads choose through this function, so the typed and
// the JSON form of a query use the same mode.
EventReadMode StoreWorker::read_mode(bool raw) const {
  if (raw) return EventReadMode::kUnclipped;
  return settings_.mode == OpenMode::kReadOnly ? EventReadMode::kClippedNoShortList
                                               : EventReadMode::kClipped;
}

StoreResult<std::vector<models::Event>> StoreWorker::serve(request::GetEvents& r) {
  check_bucket_signature();
  return get_events(instance_, c(), r.bucket_id, r.start, r.end, r.limit, read_mode(r.raw));
}

StoreResult<std::string> StoreWorker::serve(request::GetEventsJson& r) {
  check_bucket_signature();
  return get_events_json(instance_, c(), r.bucket_id, r.start, r.end, r.limit, read_mode(r.raw));
}

StoreResult<int64_t> StoreWorker::serve(request::GetEventCount& r) {
  check_bucket_signature();
  return get_event_count(instance_, c(), r.bucket_id, r.start, r.end);
}

// The deleted ids may include the remembered last event, so it is forgotten before the delete.
StoreResult<void> StoreWorker::serve(request::DeleteEventsById& r) {
  last_events_.remove(r.bucket_id);
  return write_step(r.bucket_id, [&]() -> StoreResult<void> {
    if (auto res = delete_events_by_id(instance_, c(), r.bucket_id, r.event_ids); !res) {
      return res;
    }
    return apply_stopwatch_rule(r.bucket_id);
  });
}

// Commits nothing by itself; it raises the same flag that a new bucket or a stopwatch write
// raises.
StoreResult<void> StoreWorker::serve(request::ForceCommit&) {
  commit_pending_ = true;
  return {};
}

// Key-value reads skip the signature check because they query the database directly and use no
// cached bucket list.
StoreResult<KeyValueMap> StoreWorker::serve(request::GetKeyValues& r) {
  return get_key_values(c(), r.pattern);
}

StoreResult<std::string> StoreWorker::serve(request::GetKeyValue& r) {
  return get_value(c(), r.key);
}

StoreResult<void> StoreWorker::serve(request::SetKeyValue& r) {
  if (auto res = insert_value(c(), r.key, r.value); !res) return res;
  // The privacy rules are kept in memory but stored under this key, so a change to it must refresh
  // them, or later events would be filtered by the old rules. A failed write returns earlier and
  // leaves the rules alone.
  if (r.key == kPrivacyFiltersKey) load_privacy_filters(c(), privacy_rules_);
  return {};
}

StoreResult<void> StoreWorker::serve(request::DeleteKeyValue& r) {
  if (auto res = delete_value(c(), r.key); !res) return res;
  if (r.key == kPrivacyFiltersKey) load_privacy_filters(c(), privacy_rules_);
  return {};
}

StoreResult<void> StoreWorker::serve(request::ReloadPrivacyFilters&) {
  load_privacy_filters(c(), privacy_rules_);
  return {};
}

StoreResult<void> StoreWorker::serve(request::Close&) {
  quit_ = true;
  return {};
}

}  // namespace qx::datastore::detail

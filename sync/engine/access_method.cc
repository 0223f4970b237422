/*
 * Implements the bucket-copy interface on a datastore by turning each operation into one request.
 * Reads return the answer directly, while writes are followed by a ForceCommit request once they
 * succeed. Two helpers carry the shared work: as_text turns store errors into texts, and committed
 * adds the commit step. Bucket lookup and creation bypass both and keep the typed error.
 */
#include "sync/engine/access_method.h"

namespace qx::sync::engine {

namespace {

// Replaces the typed error by its debug text and moves the value out. After this step a caller can
// no longer tell error kinds apart except by reading the text.
template <class T>
TextResult<T> as_text(datastore::StoreResult<T> r) {
  if (!r) return Err(r.error().debug());
  // The void case needs its own branch, since there is no value to move out of the result.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// A write, then a commit only when the write succeeded.
template <class T>
TextResult<void> committed(const datastore::Datastore& store, datastore::StoreResult<T> write) {
  // The write has already run when this is called, as it is evaluated as an argument. If it
  // failed, its error is returned and no commit is requested. The value of a successful write is
  // dropped.
  if (!write) return Err(write.error().debug());
  return as_text(store.call(datastore::request::ForceCommit{}));
}

}  // namespace

TextResult<datastore::BucketMap> DatastoreAccess::get_buckets() {
  return as_text(store_.call(datastore::request::GetBuckets{}));
}

datastore::StoreResult<models::Bucket> DatastoreAccess::get_bucket(std::string_view bucket_id) {
  return store_.call(datastore::request::GetBucket{std::string(bucket_id)});
}

datastore::StoreResult<void> DatastoreAccess::create_bucket(const models::Bucket& bucket) {
  // Does by hand what committed does, because that helper would flatten the DatastoreError into
  // text. A failed commit is reported too, although the create request itself succeeded.
  if (auto r = store_.call(datastore::request::CreateBucket{bucket}); !r) return r;
  return store_.call(datastore::request::ForceCommit{});
}

TextResult<std::vector<models::Event>> DatastoreAccess::get_events(
    std::string_view bucket_id, std::optional<models::Instant> start,
    std::optional<models::Instant> end, std::optional<uint64_t> limit) {
  return as_text(
      store_.call(datastore::request::GetEvents{std::string(bucket_id), start, end, limit}));
}

TextResult<models::Event> DatastoreAccess::get_event(std::string_view bucket_id, int64_t event_id) {
  return as_text(store_.call(datastore::request::GetEvent{std::string(bucket_id), event_id}));
}

TextResult<void> DatastoreAccess::insert_events(std::string_view bucket_id,
                                                std::vector<models::Event> events) {
  return committed(store_, store_.call(datastore::request::InsertEvents{std::string(bucket_id),
                                                                        std::move(events)}));
}

TextResult<int64_t> DatastoreAccess::get_event_count(std::string_view bucket_id) {
  // Both range ends are left empty, so the count is not limited to a time span.
  return as_text(store_.call(
      datastore::request::GetEventCount{std::string(bucket_id), std::nullopt, std::nullopt}));
}

TextResult<void> DatastoreAccess::heartbeat(std::string_view bucket_id, models::Event event,
                                            double pulsetime) {
  return committed(store_, store_.call(datastore::request::Heartbeat{std::string(bucket_id),
                                                                     std::move(event), pulsetime}));
}

TextResult<void> DatastoreAccess::delete_events(std::string_view bucket_id,
                                                std::vector<int64_t> event_ids) {
  return committed(store_, store_.call(datastore::request::DeleteEventsById{std::string(bucket_id),
                                                                            std::move(event_ids)}));
}

}  // namespace qx::sync::engine

/*
 * Carries out the sync engine's operations on the local server through the REST client and recasts
 * its errors. Several calls hand their result to as_text, which keeps the value and reduces a
 * failure to its text. get_bucket and create_bucket answer with datastore errors instead, because
 * resolve_destination has to tell an absent bucket from a failed request.
 */
#include "sync/engine/client_access.h"

#include <fmt/format.h>

#include "platform/log.h"

namespace qx::sync::engine {

namespace {

template <class T>
TextResult<T> as_text(Result<T, client::RequestError> r) {
  if (!r) return Err(r.error().text());
  // A void result has no value to dereference, so the other branch must be dropped at compile time
  // for it; a plain if would not build.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

TextResult<datastore::BucketMap> ClientAccess::get_buckets() {
  return as_text(client_.get_buckets());
}

datastore::StoreResult<models::Bucket> ClientAccess::get_bucket(std::string_view bucket_id) {
  auto b = client_.get_bucket(bucket_id);
  if (b) return std::move(*b);
  log::warn(kAccessMethodTarget, "{}", b.error().debug());
  // A 404 is the one status reported as no such bucket, which resolve_destination takes as leave
  // to try the next name or create the bucket; any other failure stops it there.
  if (b.error().status_code() == 404) {
    return Err(datastore::DatastoreError::no_such_bucket(std::string(bucket_id)));
  }
  return Err(datastore::DatastoreError::internal(
      fmt::format("Unexpected error fetching bucket {}: {}", bucket_id, b.error().text())));
}

datastore::StoreResult<void> ClientAccess::create_bucket(const models::Bucket& bucket) {
  auto r = client_.create_bucket(bucket);
  if (!r) return Err(datastore::DatastoreError::internal(r.error().text()));
  return {};
}

TextResult<std::vector<models::Event>> ClientAccess::get_events(
    std::string_view bucket_id, std::optional<models::Instant> start,
    std::optional<models::Instant> end, std::optional<uint64_t> limit) {
  return as_text(client_.get_events(bucket_id, start, end, limit));
}

TextResult<models::Event> ClientAccess::get_event(std::string_view bucket_id, int64_t event_id) {
  client::HttpRequest request;
  request.url = client_.api_url({"buckets", bucket_id, "events", std::to_string(event_id)});
  auto response = client_.send_checked(request);
  if (!response) return Err(response.error().text());
  auto event = models::Event::deserialize(response->body);
  // The request succeeded but its body is not a readable event; the error then names the URL along
  // with the parser's message.
  if (!event) {
    return Err(client::RequestError::decode_error(request.url, event.error().message).text());
  }
  return std::move(*event);
}

TextResult<void> ClientAccess::insert_events(std::string_view bucket_id,
                                             std::vector<models::Event> events) {
  return as_text(client_.insert_events(bucket_id, events));
}

TextResult<int64_t> ClientAccess::get_event_count(std::string_view bucket_id) {
  return as_text(client_.get_event_count(bucket_id, std::nullopt, std::nullopt));
}

TextResult<void> ClientAccess::heartbeat(std::string_view bucket_id, models::Event event,
                                         double pulsetime) {
  auto r = client_.heartbeat(bucket_id, event, pulsetime);
  if (!r) return Err(r.error().debug());
  return {};
}

TextResult<void> ClientAccess::delete_events(std::string_view bucket_id,
                                             std::vector<int64_t> event_ids) {
  // The deletion is not atomic: with ids 4, 5 and 6 and a failure at 5, event 4 is already gone
  // and 6 is not asked for.
  for (int64_t id : event_ids) {
    if (auto r = client_.delete_event(bucket_id, id); !r) return Err(r.error().text());
  }
  return {};
}

TextResult<models::Info> ClientAccess::get_info() { return as_text(client_.get_info()); }

TextResult<void> ClientAccess::wait_for_server() {
  auto r = client_.wait_for_server();
  if (!r) return Err(r.error().text());
  return {};
}

}  // namespace qx::sync::engine

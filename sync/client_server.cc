/*
 * Carries out the sync code's server operations over HTTP by forwarding them to client_ and
 * turning its errors into plain text or a DatastoreError. Nothing is retried or cached here, so
 * the first failure goes straight back to the caller.
 */
#include "sync/client_server.h"

namespace qx::sync {

TextResult<datastore::BucketMap> ClientServer::get_buckets() {
  auto r = client_.get_buckets();
  if (!r) return Err(r.error().text());
  return std::move(*r);
}

datastore::StoreResult<models::Bucket> ClientServer::get_bucket(std::string_view bucket_id) {
  auto r = client_.get_bucket(bucket_id);
  if (r) return std::move(*r);
  datastore::DatastoreError e;
  // Status 404 becomes kNoSuchBucket with the id as its text, so a caller can tell a missing
  // bucket from a failed request. Other failures keep the default kind and carry the client's
  // message.
  if (r.error().status_code() == 404) {
    e.kind = datastore::DatastoreError::Kind::kNoSuchBucket;
    e.text = std::string(bucket_id);
  } else {
    e.text = r.error().text();
  }
  return Err(std::move(e));
}

datastore::StoreResult<void> ClientServer::create_bucket(const models::Bucket& bucket) {
  auto r = client_.create_bucket(bucket);
  if (r) return {};
  datastore::DatastoreError e;
  e.text = r.error().text();
  return Err(std::move(e));
}

TextResult<std::vector<models::Event>> ClientServer::get_events(
    std::string_view bucket_id, std::optional<models::Instant> start,
    std::optional<models::Instant> end, std::optional<uint64_t> limit) {
  auto r = client_.get_events(bucket_id, start, end, limit);
  if (!r) return Err(r.error().text());
  return std::move(*r);
}

// Builds the request itself, from the path parts buckets, bucket id, events and event id. Both a
// failed request and a body that does not parse as an event come back as error text.
TextResult<models::Event> ClientServer::get_event(std::string_view bucket_id, int64_t event_id) {
  client::HttpRequest request;
  request.url = client_.api_url({"buckets", bucket_id, "events", std::to_string(event_id)});
  auto r = client_.send_checked(std::move(request));
  if (!r) return Err(r.error().text());
  auto event = models::Event::deserialize(r->body);
  if (!event) return Err(event.error().message);
  return std::move(*event);
}

TextResult<void> ClientServer::insert_events(std::string_view bucket_id,
                                             std::vector<models::Event> events) {
  auto r = client_.insert_events(bucket_id, events);
  if (!r) return Err(r.error().text());
  return {};
}

TextResult<int64_t> ClientServer::get_event_count(std::string_view bucket_id) {
  auto r = client_.get_event_count(bucket_id, std::nullopt, std::nullopt);
  if (!r) return Err(r.error().text());
  return *r;
}

TextResult<void> ClientServer::heartbeat(std::string_view bucket_id, models::Event event,
                                         double pulsetime) {
  auto r = client_.heartbeat(bucket_id, event, pulsetime);
  if (!r) return Err(r.error().text());
  return {};
}

// Sends one request per id, in order, and stops at the first failure without undoing earlier ones:
// if the second of three ids fails, the first is already deleted and the third was not tried. An
// empty list succeeds without a request.
TextResult<void> ClientServer::delete_events(std::string_view bucket_id,
                                             std::vector<int64_t> event_ids) {
  for (int64_t id : event_ids) {
    if (auto r = client_.delete_event(bucket_id, id); !r) return Err(r.error().text());
  }
  return {};
}

TextResult<models::Info> ClientServer::get_info() {
  auto r = client_.get_info();
  if (!r) return Err(r.error().text());
  return std::move(*r);
}

TextResult<void> ClientServer::wait_for_server() {
  auto r = client_.wait_for_server();
  if (!r) return Err(r.error().text());
  return {};
}

}  // namespace qx::sync

#include "datastore/datastore.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "datastore/sqlite/connection.h"
#include "datastore/worker.h"
#include "datastore/worker_link.h"
#include "platform/log.h"

namespace qx::datastore {

namespace {

constexpr std::string_view kWorkerTarget = "qx_datastore::worker";
constexpr int kReaderSchemaVersion = 6;

template <class... Args>
DatastoreError internal(fmt::format_string<Args...> f, Args&&... args) {
  return DatastoreError::internal(fmt::format(f, std::forward<Args>(args)...));
}

DatastoreError invalid_response(const Response& response) {
  return internal("Invalid response: {}", response_name(response));
}

// The payload of the success variant V, or the reply's error, or "Invalid response".
template <class V>
StoreResult<V> expect(StoreResult<Response> reply) {
  if (!reply) return Err(std::move(reply.error()));
  if (auto* v = std::get_if<V>(&*reply)) return std::move(*v);
  return Err(invalid_response(*reply));
}

StoreResult<void> expect_empty(StoreResult<Response> reply) {
  auto r = expect<response::Empty>(std::move(reply));
  if (!r) return Err(std::move(r.error()));
  return {};
}

}  // namespace

Datastore Datastore::start(StartSettings settings) {
  auto channel = std::make_shared<detail::RequestChannel>(0, detail::kRequestSpin);
  auto link = std::make_shared<detail::WorkerLink>(channel);
  try {
    link->thread = std::jthread(store_worker, std::move(settings), channel);
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return Datastore(std::move(link));
}

Datastore Datastore::open(std::string path, LegacyImportOptions options) {
  StartSettings s;
  s.mode = OpenMode::kFile;
  s.path = std::move(path);
  s.legacy = std::move(options);
  return start(std::move(s));
}

StoreResult<Datastore> Datastore::new_reader(std::string path) {
  {
    auto conn = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
    if (!conn) return Err(internal("reader open failed for {}: {}", path, conn.error().message));
    auto version = conn->query_int64("PRAGMA user_version");
    if (!version) {
      return Err(internal("user_version read failed for {}: {}", path, version.error().message));
    }
    auto mode = conn->query_text("PRAGMA journal_mode");
    if (!mode) {
      return Err(internal("journal_mode read failed for {}: {}", path, mode.error().message));
    }
    if (*mode != "wal") {
      return Err(internal("Reader requires WAL mode, database is in journal_mode={}", *mode));
    }
    if (*version != kReaderSchemaVersion) {
      return Err(DatastoreError::old_db_version(
          fmt::format("Reader expects a fully migrated database (version {}), found version {}",
                      kReaderSchemaVersion, *version)));
    }
  }
  StartSettings s;
  s.mode = OpenMode::kReader;
  s.path = std::move(path);
  return start(std::move(s));
}

Datastore::~Datastore() = default;

StoreResult<Response> Datastore::request(Request request) const {
  auto reply = std::make_shared<detail::ReplySlot>();
  if (!link_ ||
      !link_->channel->send(detail::Envelope{std::move(request), detail::ReplySender(reply)})) {
    return Err(internal("Failed to send request, datastore worker is gone: {}", "SendError"));
  }
  std::optional<StoreResult<Response>> r = reply->take();
  if (!r) {
    return Err(
        internal("Failed to receive response, datastore worker died while handling request: {}",
                 "RecvError"));
  }
  return std::move(*r);
}

StoreResult<void> Datastore::create_bucket(const models::Bucket& bucket) const {
  return expect_empty(request(request::CreateBucket{bucket}));
}

StoreResult<void> Datastore::delete_bucket(std::string_view bucket_id) const {
  return expect_empty(request(request::DeleteBucket{std::string(bucket_id)}));
}

StoreResult<models::Bucket> Datastore::get_bucket(std::string_view bucket_id) const {
  auto r = expect<response::Bucket>(request(request::GetBucket{std::string(bucket_id)}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->bucket);
}

StoreResult<BucketMap> Datastore::get_buckets() const {
  auto r = expect<response::BucketMap>(request(request::GetBuckets{}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->buckets);
}

StoreResult<std::vector<models::Event>> Datastore::insert_events(
    std::string_view bucket_id, std::vector<models::Event> events) const {
  auto r = expect<response::EventList>(
      request(request::InsertEvents{std::string(bucket_id), std::move(events)}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->events);
}

StoreResult<std::vector<std::optional<models::Event>>> Datastore::preview_privacy_filters(
    std::string_view bucket_id, std::vector<models::Event> events) const {
  auto r = expect<response::FilteredEvents>(
      request(request::PreviewPrivacyFilters{std::string(bucket_id), std::move(events)}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->events);
}

StoreResult<models::Event> Datastore::heartbeat(std::string_view bucket_id, models::Event event,
                                                double pulsetime) const {
  auto r = expect<response::Event>(
      request(request::Heartbeat{std::string(bucket_id), std::move(event), pulsetime}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->event);
}

StoreResult<models::Event> Datastore::get_event(std::string_view bucket_id,
                                                int64_t event_id) const {
  auto r = expect<response::Event>(request(request::GetEvent{std::string(bucket_id), event_id}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->event);
}

StoreResult<std::vector<models::Event>> Datastore::get_events(std::string_view bucket_id,
                                                              std::optional<models::Instant> start,
                                                              std::optional<models::Instant> end,
                                                              std::optional<uint64_t> limit) const {
  auto r = expect<response::EventList>(
      request(request::GetEvents{std::string(bucket_id), start, end, limit, false}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->events);
}

StoreResult<std::vector<models::Event>> Datastore::get_events_raw(
    std::string_view bucket_id, std::optional<models::Instant> start,
    std::optional<models::Instant> end, std::optional<uint64_t> limit) const {
  auto r = expect<response::EventList>(
      request(request::GetEvents{std::string(bucket_id), start, end, limit, true}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->events);
}

StoreResult<int64_t> Datastore::get_event_count(std::string_view bucket_id,
                                                std::optional<models::Instant> start,
                                                std::optional<models::Instant> end) const {
  auto r =
      expect<response::Count>(request(request::GetEventCount{std::string(bucket_id), start, end}));
  if (!r) return Err(std::move(r.error()));
  return r->count;
}

StoreResult<void> Datastore::delete_events_by_id(std::string_view bucket_id,
                                                 std::vector<int64_t> event_ids) const {
  return expect_empty(
      request(request::DeleteEventsById{std::string(bucket_id), std::move(event_ids)}));
}

StoreResult<void> Datastore::force_commit() const {
  return expect_empty(request(request::ForceCommit{}));
}

StoreResult<KeyValueMap> Datastore::get_key_values(std::string_view pattern) const {
  auto r = expect<response::KeyValues>(request(request::GetKeyValues{std::string(pattern)}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->values);
}

StoreResult<std::string> Datastore::get_key_value(std::string_view key) const {
  auto r = expect<response::KeyValue>(request(request::GetKeyValue{std::string(key)}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->value);
}

StoreResult<void> Datastore::set_key_value(std::string_view key, std::string_view value) const {
  return expect_empty(request(request::SetKeyValue{std::string(key), std::string(value)}));
}

StoreResult<void> Datastore::delete_key_value(std::string_view key) const {
  return expect_empty(request(request::DeleteKeyValue{std::string(key)}));
}

StoreResult<void> Datastore::reload_privacy_filters() const {
  return expect_empty(request(request::ReloadPrivacyFilters{}));
}

StoreResult<StagingFile> Datastore::export_json(std::optional<std::string> bucket_id,
                                                StagingFile file) const {
  auto r = expect<response::Export>(
      request(request::ExportBucketsJson{std::move(bucket_id), std::move(file)}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->file);
}

StoreResult<StagingFile> Datastore::export_csv(std::string bucket_id,
                                               std::optional<models::Instant> start,
                                               std::optional<models::Instant> end,
                                               std::optional<uint64_t> limit,
                                               StagingFile file) const {
  auto r = expect<response::ExportCsv>(
      request(request::ExportEventsCsv{std::move(bucket_id), start, end, limit, std::move(file)}));
  if (!r) return Err(std::move(r.error()));
  return std::move(r->file);
}

void Datastore::close() const {
  log::info(kWorkerTarget, "Sending close request to database");
  auto r = expect_empty(request(request::Close{}));
  if (!r) log::warn(kWorkerTarget, "Error closing database: {}", r.error().debug());
}

const char* request_name(const Request& request) {
  static constexpr const char* kNames[] = {"ExportBucketsJson",
                                           "ExportEventsCsv",
                                           "CreateBucket",
                                           "DeleteBucket",
                                           "GetBucket",
                                           "GetBuckets",
                                           "InsertEvents",
                                           "PreviewPrivacyFilters",
                                           "Heartbeat",
                                           "GetEvent",
                                           "GetEvents",
                                           "GetEventCount",
                                           "DeleteEventsById",
                                           "ForceCommit",
                                           "GetKeyValues",
                                           "GetKeyValue",
                                           "SetKeyValue",
                                           "DeleteKeyValue",
                                           "ReloadPrivacyFilters",
                                           "Close"};
  static_assert(std::size(kNames) == std::variant_size_v<Request>);
  return kNames[request.index()];
}

const char* response_name(const Response& response) {
  static constexpr const char* kNames[] = {"Export",    "ExportCsv", "Empty",     "Bucket",
                                           "BucketMap", "Event",     "EventList", "FilteredEvents",
                                           "Count",     "KeyValue",  "KeyValues"};
  static_assert(std::size(kNames) == std::variant_size_v<Response>);
  return kNames[response.index()];
}

}  // namespace qx::datastore

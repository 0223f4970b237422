// Request and Response: the typed messages between a Datastore handle and its store worker.
// Values are moved through the channel; nothing is shared by reference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datastore/staging_file.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/instant.h"

namespace qx::datastore {

using BucketMap = std::map<std::string, models::Bucket>;
using KeyValueMap = std::map<std::string, std::string>;

namespace request {

struct ExportBucketsJson {
  std::optional<std::string> bucket_id;
  StagingFile file;
};
struct ExportEventsCsv {
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
  std::optional<uint64_t> limit;
  StagingFile file;
};
struct CreateBucket {
  models::Bucket bucket;
};
struct DeleteBucket {
  std::string bucket_id;
};
struct GetBucket {
  std::string bucket_id;
};
struct GetBuckets {};
struct InsertEvents {
  std::string bucket_id;
  std::vector<models::Event> events;
};
struct PreviewPrivacyFilters {
  std::string bucket_id;
  std::vector<models::Event> events;
};
struct Heartbeat {
  std::string bucket_id;
  models::Event event;
  double pulsetime = 0;
};
struct GetEvent {
  std::string bucket_id;
  int64_t event_id = 0;
};
struct GetEvents {
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
  std::optional<uint64_t> limit;
  bool raw = false;
};
struct GetEventCount {
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
};
struct DeleteEventsById {
  std::string bucket_id;
  std::vector<int64_t> event_ids;
};
struct ForceCommit {};
struct GetKeyValues {
  std::string pattern;  // SQL LIKE
};
struct GetKeyValue {
  std::string key;
};
struct SetKeyValue {
  std::string key;
  std::string value;
};
struct DeleteKeyValue {
  std::string key;
};
struct ReloadPrivacyFilters {};
struct Close {};

}  // namespace request

using Request =
    std::variant<request::ExportBucketsJson, request::ExportEventsCsv, request::CreateBucket,
                 request::DeleteBucket, request::GetBucket, request::GetBuckets,
                 request::InsertEvents, request::PreviewPrivacyFilters, request::Heartbeat,
                 request::GetEvent, request::GetEvents, request::GetEventCount,
                 request::DeleteEventsById, request::ForceCommit, request::GetKeyValues,
                 request::GetKeyValue, request::SetKeyValue, request::DeleteKeyValue,
                 request::ReloadPrivacyFilters, request::Close>;

namespace response {

struct Export {
  StagingFile file;
};
struct ExportCsv {
  StagingFile file;
};
struct Empty {};
struct Bucket {
  models::Bucket bucket;
};
struct BucketMap {
  datastore::BucketMap buckets;
};
struct Event {
  models::Event event;
};
struct EventList {
  std::vector<models::Event> events;
};
struct FilteredEvents {
  std::vector<std::optional<models::Event>> events;  // one entry per event of the request
};
struct Count {
  int64_t count = 0;
};
struct KeyValue {
  std::string value;
};
struct KeyValues {
  KeyValueMap values;
};

}  // namespace response

using Response = std::variant<response::Export, response::ExportCsv, response::Empty,
                              response::Bucket, response::BucketMap, response::Event,
                              response::EventList, response::FilteredEvents, response::Count,
                              response::KeyValue, response::KeyValues>;

// The variant names, for log lines: "GetEvents", "EventList", …
const char* request_name(const Request& request);
const char* response_name(const Response& response);

}  // namespace qx::datastore

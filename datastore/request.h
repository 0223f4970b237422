// The requests a store worker serves. Each type names its reply (`Reply`: the value of a
// successful call) and its log name (`kName`); `Datastore::call` sends any of them and gives
// back `StoreResult<Reply>`. Values are moved to the worker; nothing is shared by reference.
// A request whose commit fails before its reply (a forced commit, or any write after a failed
// commit) gives an InternalError with `commit_failed` set.
// Adding a request: a type here (and in `Request`) and its serve function in the worker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// The JSON bundle of one bucket or of all, written into the file; the file comes back.
// NoSuchBucket when the id is not in the store (nothing written).
struct ExportBucketsJson {
  using Reply = StagingFile;
  static constexpr std::string_view kName = "ExportBucketsJson";
  std::optional<std::string> bucket_id;
  StagingFile file;
};
// The CSV of one bucket's events overlapping [start, end], newest first, at most `limit`.
struct ExportEventsCsv {
  using Reply = StagingFile;
  static constexpr std::string_view kName = "ExportEventsCsv";
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
  std::optional<uint64_t> limit;
  StagingFile file;
};
// Commits before replying. BucketAlreadyExists when the id exists.
struct CreateBucket {
  using Reply = void;
  static constexpr std::string_view kName = "CreateBucket";
  models::Bucket bucket;
};
// Commits before replying. NoSuchBucket.
struct DeleteBucket {
  using Reply = void;
  static constexpr std::string_view kName = "DeleteBucket";
  std::string bucket_id;
};
// From the worker's bucket cache, without events. NoSuchBucket.
struct GetBucket {
  using Reply = models::Bucket;
  static constexpr std::string_view kName = "GetBucket";
  std::string bucket_id;
};
struct GetBuckets {
  using Reply = BucketMap;
  static constexpr std::string_view kName = "GetBuckets";
};
// The stored events (after the privacy filters) in the order given, each with its id. A
// refused list (NoSuchBucket, an id of another bucket, …) stores none of its events.
struct InsertEvents {
  using Reply = std::vector<models::Event>;
  static constexpr std::string_view kName = "InsertEvents";
  std::string bucket_id;
  std::vector<models::Event> events;
};
// One entry per event: the event as the privacy filters would store it, or nothing.
struct PreviewPrivacyFilters {
  using Reply = std::vector<std::optional<models::Event>>;
  static constexpr std::string_view kName = "PreviewPrivacyFilters";
  std::string bucket_id;
  std::vector<models::Event> events;
};
// The merged or inserted event, always with its id.
struct Heartbeat {
  using Reply = models::Event;
  static constexpr std::string_view kName = "Heartbeat";
  std::string bucket_id;
  models::Event event;
  double pulsetime = 0;
};
// NoSuchBucket, NoSuchEvent.
struct GetEvent {
  using Reply = models::Event;
  static constexpr std::string_view kName = "GetEvent";
  std::string bucket_id;
  int64_t event_id = 0;
};
// Events overlapping [start, end] (both inclusive), newest first, cut to the range; with
// `raw` the events as stored (not cut).
struct GetEvents {
  using Reply = std::vector<models::Event>;
  static constexpr std::string_view kName = "GetEvents";
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
  std::optional<uint64_t> limit;
  bool raw = false;
};
// GetEvents' reply in its JSON form: the array that models::serialize_event_list writes for
// it, byte for byte. Stored data already in the written form is copied without being read.
struct GetEventsJson {
  using Reply = std::string;
  static constexpr std::string_view kName = "GetEventsJson";
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
  std::optional<uint64_t> limit;
  bool raw = false;
};
// GetEvent's reply as models::Event::serialize writes it.
struct GetEventJson {
  using Reply = std::string;
  static constexpr std::string_view kName = "GetEventJson";
  std::string bucket_id;
  int64_t event_id = 0;
};
struct GetEventCount {
  using Reply = int64_t;
  static constexpr std::string_view kName = "GetEventCount";
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
};
struct DeleteEventsById {
  using Reply = void;
  static constexpr std::string_view kName = "DeleteEventsById";
  std::string bucket_id;
  std::vector<int64_t> event_ids;
};
// Commits the writer's open transaction before replying. Fails with the error of any commit
// that lost acknowledged writes since the last ForceCommit or Close.
struct ForceCommit {
  using Reply = void;
  static constexpr std::string_view kName = "ForceCommit";
};
// Keys matching the LIKE pattern that begin with "settings.".
struct GetKeyValues {
  using Reply = KeyValueMap;
  static constexpr std::string_view kName = "GetKeyValues";
  std::string pattern;
};
// NoSuchKey.
struct GetKeyValue {
  using Reply = std::string;
  static constexpr std::string_view kName = "GetKeyValue";
  std::string key;
};
struct SetKeyValue {
  using Reply = void;
  static constexpr std::string_view kName = "SetKeyValue";
  std::string key;
  std::string value;
};
struct DeleteKeyValue {
  using Reply = void;
  static constexpr std::string_view kName = "DeleteKeyValue";
  std::string key;
};
struct ReloadPrivacyFilters {
  using Reply = void;
  static constexpr std::string_view kName = "ReloadPrivacyFilters";
};
// Commits (and checkpoints a file store), then the worker ends; later calls fail at once. Fails
// like ForceCommit when a commit was lost.
struct Close {
  using Reply = void;
  static constexpr std::string_view kName = "Close";
};

}  // namespace request

using Request = std::variant<
    request::ExportBucketsJson, request::ExportEventsCsv, request::CreateBucket,
    request::DeleteBucket, request::GetBucket, request::GetBuckets, request::InsertEvents,
    request::PreviewPrivacyFilters, request::Heartbeat, request::GetEvent, request::GetEvents,
    request::GetEventCount, request::DeleteEventsById, request::ForceCommit, request::GetKeyValues,
    request::GetKeyValue, request::SetKeyValue, request::DeleteKeyValue,
    request::ReloadPrivacyFilters, request::Close, request::GetEventsJson, request::GetEventJson>;

namespace detail {
template <class R, class V>
struct IsAlternative;
template <class R, class... Ts>
struct IsAlternative<R, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<R, Ts> || ...)> {
};
}  // namespace detail

// One of the types of `Request`.
template <class R>
concept StoreRequest = detail::IsAlternative<R, Request>::value;

}  // namespace qx::datastore

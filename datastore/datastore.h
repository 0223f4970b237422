// Datastore: the handle of one store worker. Each method sends one request with its own reply
// channel and blocks, without a time limit, until the worker answers. Copies share the worker;
// handles may be used from any thread at once. When the last copy is dropped the worker
// commits, ends, and the dropping thread waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/error.h"
#include "datastore/request.h"
#include "datastore/staging_file.h"
#include "datastore/start_settings.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/instant.h"

namespace qx::datastore {

namespace detail {
struct WorkerLink;
}

class Datastore {
 public:
  // A writer on the file (mode File), created when missing. Returns at once; a database that
  // cannot be opened shows as channel failures of the requests.
  static Datastore open(std::string path, LegacyImportOptions options);
  // A reader beside the writer: the file must be in WAL mode at schema version 6. Errors:
  // InternalError "reader open failed for …", "user_version read failed for …",
  // "journal_mode read failed for …", "Reader requires WAL mode, …"; OldDbVersion
  // "Reader expects a fully migrated database …". No worker starts on error.
  static StoreResult<Datastore> new_reader(std::string path);
  // A worker with any start settings (the sync program's staging and peer stores, tests).
  static Datastore start(StartSettings settings);

  Datastore(const Datastore&) = default;
  Datastore& operator=(const Datastore&) = default;
  Datastore(Datastore&&) noexcept = default;
  Datastore& operator=(Datastore&&) noexcept = default;
  ~Datastore();

  // Commits before replying. BucketAlreadyExists when the id exists.
  StoreResult<void> create_bucket(const models::Bucket& bucket) const;
  // Commits before replying. NoSuchBucket.
  StoreResult<void> delete_bucket(std::string_view bucket_id) const;
  // From the worker's bucket cache, without events. NoSuchBucket.
  StoreResult<models::Bucket> get_bucket(std::string_view bucket_id) const;
  StoreResult<BucketMap> get_buckets() const;
  // The stored events (after the privacy filters) in the order given, each with its id.
  StoreResult<std::vector<models::Event>> insert_events(std::string_view bucket_id,
                                                        std::vector<models::Event> events) const;
  // One entry per event: the event as the privacy filters would store it, or nothing.
  StoreResult<std::vector<std::optional<models::Event>>> preview_privacy_filters(
      std::string_view bucket_id, std::vector<models::Event> events) const;
  // The merged or inserted event, always with its id.
  StoreResult<models::Event> heartbeat(std::string_view bucket_id, models::Event event,
                                       double pulsetime) const;
  // NoSuchBucket, NoSuchEvent.
  StoreResult<models::Event> get_event(std::string_view bucket_id, int64_t event_id) const;
  // Events overlapping [start, end] (both inclusive), newest first, cut to the range.
  StoreResult<std::vector<models::Event>> get_events(std::string_view bucket_id,
                                                     std::optional<models::Instant> start,
                                                     std::optional<models::Instant> end,
                                                     std::optional<uint64_t> limit) const;
  // As get_events, the events as stored (not cut).
  StoreResult<std::vector<models::Event>> get_events_raw(std::string_view bucket_id,
                                                         std::optional<models::Instant> start,
                                                         std::optional<models::Instant> end,
                                                         std::optional<uint64_t> limit) const;
  StoreResult<int64_t> get_event_count(std::string_view bucket_id,
                                       std::optional<models::Instant> start,
                                       std::optional<models::Instant> end) const;
  StoreResult<void> delete_events_by_id(std::string_view bucket_id,
                                        std::vector<int64_t> event_ids) const;
  // Commits the writer's open transaction before replying.
  StoreResult<void> force_commit() const;
  // Keys matching the LIKE pattern that begin with "settings.".
  StoreResult<KeyValueMap> get_key_values(std::string_view pattern) const;
  // NoSuchKey.
  StoreResult<std::string> get_key_value(std::string_view key) const;
  StoreResult<void> set_key_value(std::string_view key, std::string_view value) const;
  StoreResult<void> delete_key_value(std::string_view key) const;
  StoreResult<void> reload_privacy_filters() const;
  // The JSON bundle of one bucket or of all, written into the file; the file comes back.
  StoreResult<StagingFile> export_json(std::optional<std::string> bucket_id,
                                       StagingFile file) const;
  StoreResult<StagingFile> export_csv(std::string bucket_id, std::optional<models::Instant> start,
                                      std::optional<models::Instant> end,
                                      std::optional<uint64_t> limit, StagingFile file) const;
  // Sends Close and waits until the worker has committed (and checkpointed); a failure is
  // logged, not returned.
  void close() const;

  // The exchange every method uses: the worker's reply, or InternalError when the worker is
  // gone ("Failed to send request, …") or died serving ("Failed to receive response, …").
  StoreResult<Response> request(Request request) const;

  std::string debug() const { return "Datastore()"; }

 private:
  explicit Datastore(std::shared_ptr<detail::WorkerLink> link) : link_(std::move(link)) {}

  std::shared_ptr<detail::WorkerLink> link_;
};

}  // namespace qx::datastore

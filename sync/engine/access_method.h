// AccessMethod: one side of a bucket copy (the local server through the REST client, or a store
// on a database file), so that one copy routine serves pull and push. Every operation blocks
// until its answer arrives. Bucket lookups and creation fail with a DatastoreError (so that
// NoSuchBucket can be told apart); every other operation with a text. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/datastore.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/instant.h"
#include "platform/result.h"

namespace qx::sync::engine {

inline constexpr std::string_view kAccessMethodTarget = "qx_sync::accessmethod";

template <class T>
using TextResult = Result<T, std::string>;

class AccessMethod {
 public:
  virtual ~AccessMethod() = default;

  // Describes the side in log lines: "Datastore()", "QxClient(baseurl=…)".
  virtual std::string debug() const = 0;
  virtual TextResult<datastore::BucketMap> get_buckets() = 0;
  virtual datastore::StoreResult<models::Bucket> get_bucket(std::string_view bucket_id) = 0;
  virtual datastore::StoreResult<void> create_bucket(const models::Bucket& bucket) = 0;
  // Events overlapping [start, end], newest start first, each cut to the range.
  virtual TextResult<std::vector<models::Event>> get_events(std::string_view bucket_id,
                                                            std::optional<models::Instant> start,
                                                            std::optional<models::Instant> end,
                                                            std::optional<uint64_t> limit) = 0;
  // One event whole, by its id.
  virtual TextResult<models::Event> get_event(std::string_view bucket_id, int64_t event_id) = 0;
  virtual TextResult<void> insert_events(std::string_view bucket_id,
                                         std::vector<models::Event> events) = 0;
  // All events of the bucket.
  virtual TextResult<int64_t> get_event_count(std::string_view bucket_id) = 0;
  virtual TextResult<void> heartbeat(std::string_view bucket_id, models::Event event,
                                     double pulsetime) = 0;
  virtual TextResult<void> delete_events(std::string_view bucket_id,
                                         std::vector<int64_t> event_ids) = 0;
};

// A store on a database file. Every successful write is committed before it returns.
class DatastoreAccess final : public AccessMethod {
 public:
  explicit DatastoreAccess(datastore::Datastore store) : store_(std::move(store)) {}

  std::string debug() const override { return store_.debug(); }
  TextResult<datastore::BucketMap> get_buckets() override;
  datastore::StoreResult<models::Bucket> get_bucket(std::string_view bucket_id) override;
  datastore::StoreResult<void> create_bucket(const models::Bucket& bucket) override;
  TextResult<std::vector<models::Event>> get_events(std::string_view bucket_id,
                                                    std::optional<models::Instant> start,
                                                    std::optional<models::Instant> end,
                                                    std::optional<uint64_t> limit) override;
  TextResult<models::Event> get_event(std::string_view bucket_id, int64_t event_id) override;
  TextResult<void> insert_events(std::string_view bucket_id,
                                 std::vector<models::Event> events) override;
  TextResult<int64_t> get_event_count(std::string_view bucket_id) override;
  TextResult<void> heartbeat(std::string_view bucket_id, models::Event event,
                             double pulsetime) override;
  TextResult<void> delete_events(std::string_view bucket_id,
                                 std::vector<int64_t> event_ids) override;

  const datastore::Datastore& store() const { return store_; }

 private:
  datastore::Datastore store_;
};

}  // namespace qx::sync::engine

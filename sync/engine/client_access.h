// The local server's side of a copy over the blocking REST client: each operation is one
// client call (the deletion one call per id), failures in the AccessMethod forms. Borrows the
// client, which must outlive it.
#pragma once

#include <string>

#include "client/blocking.h"
#include "sync/engine/sync_pass.h"

namespace qx::sync::engine {

class ClientAccess final : public LocalServer {
 public:
  explicit ClientAccess(const client::blocking::RestClient& client) : client_(client) {}

  std::string debug() const override { return client_.debug(); }
  TextResult<datastore::BucketMap> get_buckets() override;
  // A warning with the error's debug text on any failure; 404 is NoSuchBucket, anything else
  // InternalError "Unexpected error fetching bucket {}: {}".
  datastore::StoreResult<models::Bucket> get_bucket(std::string_view bucket_id) override;
  datastore::StoreResult<void> create_bucket(const models::Bucket& bucket) override;
  TextResult<std::vector<models::Event>> get_events(std::string_view bucket_id,
                                                    std::optional<models::Instant> start,
                                                    std::optional<models::Instant> end,
                                                    std::optional<uint64_t> limit) override;
  // GET /api/0/buckets/{bucket_id}/events/{event_id}: the event as stored.
  TextResult<models::Event> get_event(std::string_view bucket_id, int64_t event_id) override;
  TextResult<void> insert_events(std::string_view bucket_id,
                                 std::vector<models::Event> events) override;
  TextResult<int64_t> get_event_count(std::string_view bucket_id) override;
  TextResult<void> heartbeat(std::string_view bucket_id, models::Event event,
                             double pulsetime) override;
  // One request per id, in order; the first failure ends it.
  TextResult<void> delete_events(std::string_view bucket_id,
                                 std::vector<int64_t> event_ids) override;

  TextResult<models::Info> get_info() override;
  TextResult<void> wait_for_server() override;
  std::string hostname() const override { return client_.hostname(); }

 private:
  const client::blocking::RestClient& client_;
};

}  // namespace qx::sync::engine

// The local server of a pass reached through the blocking REST client: the LocalServer side of
// the sync engine over QxClient. Borrows the client, which must outlive it. Not thread-safe.
#pragma once

#include "client/lib.h"
#include "sync/sync_pass.h"

namespace qx::sync {

class ClientServer final : public LocalServer {
 public:
  explicit ClientServer(const client::QxClient& client) : client_(client) {}

  std::string debug() const override { return client_.debug(); }
  TextResult<datastore::BucketMap> get_buckets() override;
  // A 404 answer is NoSuchBucket; every other failure an internal error with its text.
  datastore::StoreResult<models::Bucket> get_bucket(std::string_view bucket_id) override;
  datastore::StoreResult<void> create_bucket(const models::Bucket& bucket) override;
  TextResult<std::vector<models::Event>> get_events(std::string_view bucket_id,
                                                    std::optional<models::Instant> start,
                                                    std::optional<models::Instant> end,
                                                    std::optional<uint64_t> limit) override;
  // GET /api/0/buckets/{bucket_id}/events/{event_id}.
  TextResult<models::Event> get_event(std::string_view bucket_id, int64_t event_id) override;
  TextResult<void> insert_events(std::string_view bucket_id,
                                 std::vector<models::Event> events) override;
  TextResult<int64_t> get_event_count(std::string_view bucket_id) override;
  TextResult<void> heartbeat(std::string_view bucket_id, models::Event event,
                             double pulsetime) override;
  // One DELETE per id, in order; the first failure ends it.
  TextResult<void> delete_events(std::string_view bucket_id,
                                 std::vector<int64_t> event_ids) override;
  TextResult<models::Info> get_info() override;
  TextResult<void> wait_for_server() override;
  std::string hostname() const override { return client_.hostname(); }

 private:
  const client::QxClient& client_;
};

}  // namespace qx::sync

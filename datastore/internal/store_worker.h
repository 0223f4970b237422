// The worker's state and steps, shared by the files that implement it (worker.cc: start-up,
// the request loops and the commit policy; worker_serve.cc: one serve function per request).
// Internal to the store: one object per worker thread, used by one thread at a time: its own,
// or for a reader also a caller holding the reader's desk (serve_read).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "datastore/internal/events.h"
#include "datastore/internal/last_event_cache.h"
#include "datastore/internal/log_targets.h"
#include "datastore/internal/longest_seeding.h"
#include "datastore/internal/privacy_filter.h"
#include "datastore/internal/published_longest.h"
#include "datastore/internal/quick_check.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/store_instance.h"
#include "datastore/internal/worker.h"
#include "datastore/internal/worker_link.h"
#include "datastore/request.h"
#include "datastore/start_settings.h"
#include "datastore/worker_clock.h"
#include "platform/log.h"

namespace qx::datastore::detail {

class StoreWorker final : public CallerServing {
 public:
  StoreWorker(StartSettings settings, std::shared_ptr<detail::RequestChannel> channel,
              std::shared_ptr<PublishedLongest> published, std::shared_ptr<ReaderDesk> desk)
      : settings_(std::move(settings)),
        channel_(std::move(channel)),
        is_reader_(settings_.mode == OpenMode::kReader),
        published_(std::move(published)),
        desk_(std::move(desk)) {}

  void run() {
    if (prepare()) is_reader_ ? reader_loop() : loop();
    integrity_check_.stop();
    seeding_.stop();
    conn_.reset();
    // Whatever is still queued can no longer be served: dropping it tells its callers.
    channel_->close();
    channel_->drain();
  }

 private:
  enum class Wake { kRequest, kClosed, kIdleCommit };

  // Opening and start-up; false when the store cannot be served.
  bool prepare();
  bool legacy_import_step(bool recovery_marker);
  // Hands the shared longest-event bounds to a freshly loaded StoreInstance, before any write.
  void share_bounds();
  void loop();
  // A reader's loop: each request in a transaction begun once it has come, so that between
  // requests the reader holds no snapshot and a caller may serve a read at its desk.
  void reader_loop();
  bool serve_read(PendingCall& call) override;
  // Opens or closes the desk to callers.
  void set_desk_open(bool open);
  bool begin();
  // Waits kBeginRetryPause on the worker's clock; false when no caller is left meanwhile.
  bool pause_before_retry();
  Wake wait(CallHandle& out);
  // The wait itself, after the poll.
  Wake receive(CallHandle& out);
  // Serves the call's request into its reply storage; the reply's error text when it is one.
  std::optional<std::string> serve(PendingCall& call);
  // Replaces the call's reply with the error.
  static void fail(PendingCall& call, DatastoreError error);
  bool commit_due_after_reply() const;
  // Commits. `held` (when given) is the call whose reply waits for the commit: its reply
  // becomes the commit's error when it fails; its handle sends it afterwards.
  void commit(PendingCall* held);
  // The transaction's writes are lost (its COMMIT failed, or SQLite rolled it back, for `why`):
  // logs them, forgets what the worker remembered of them, enters the failed state and makes
  // the commit's error `held`'s reply.
  void transaction_lost(std::string_view why, PendingCall* held);
  // Settles the held reply: replaced by `failure`, or by a lost commit that a barrier reports.
  void answer_held(PendingCall* held, std::optional<DatastoreError> failure);
  // Whether the database's file system has kBatchingRoom free (or cannot say).
  bool has_room_to_batch() const;
  void checkpoint();
  bool has_writes() const { return conn_->total_changes() != changes_at_begin_; }

  // Logs why the store cannot be served; the worker then ends. Always false.
  bool fail_start(std::string_view reason, const std::string& error) {
    log::error(kWorkerTarget, "{}: {}", reason, error);
    return false;
  }

  // One function per request type.
  StoreResult<StagingFile> serve(request::ExportBucketsJson& r);
  StoreResult<StagingFile> serve(request::ExportEventsCsv& r);
  StoreResult<void> serve(request::CreateBucket& r);
  StoreResult<void> serve(request::DeleteBucket& r);
  StoreResult<models::Bucket> serve(request::GetBucket& r);
  StoreResult<BucketMap> serve(request::GetBuckets& r);
  StoreResult<std::vector<models::Event>> serve(request::InsertEvents& r);
  StoreResult<std::vector<std::optional<models::Event>>> serve(request::PreviewPrivacyFilters& r);
  StoreResult<models::Event> serve(request::Heartbeat& r);
  StoreResult<models::Event> serve(request::GetEvent& r);
  StoreResult<std::vector<models::Event>> serve(request::GetEvents& r);
  StoreResult<std::string> serve(request::GetEventJson& r);
  StoreResult<std::string> serve(request::GetEventsJson& r);
  StoreResult<int64_t> serve(request::GetEventCount& r);
  StoreResult<void> serve(request::DeleteEventsById& r);
  StoreResult<void> serve(request::ForceCommit& r);
  StoreResult<KeyValueMap> serve(request::GetKeyValues& r);
  StoreResult<std::string> serve(request::GetKeyValue& r);
  StoreResult<void> serve(request::SetKeyValue& r);
  StoreResult<void> serve(request::DeleteKeyValue& r);
  StoreResult<void> serve(request::ReloadPrivacyFilters& r);
  StoreResult<void> serve(request::Close& r);

  // How a ranged read of this store treats unreadable rows and failed steps.
  EventReadMode read_mode(bool raw) const;
  // A reader reloads its bucket cache when the writer has changed the bucket list.
  void check_bucket_signature();
  // A reader's export reads the bucket rows and bounds anew; a writer's cache holds them.
  StoreResult<void> load_buckets_for_export();
  StoreResult<void> apply_stopwatch_rule(std::string_view bucket_id);
  // Runs one write request of `bucket_id` inside a savepoint: a failed write changes nothing
  // in the database or in the worker's caches (the bucket's last event becomes unknown).
  template <class F>
  auto write_step(std::string_view bucket_id, F&& write) -> decltype(write());
  void undo_failed_write(std::string_view bucket_id);

  sqlite::Connection& c() { return *conn_; }

  // Constant after construction
  const StartSettings settings_;
  const std::shared_ptr<detail::RequestChannel> channel_;
  const bool is_reader_;
  const std::shared_ptr<PublishedLongest> published_;
  const std::shared_ptr<ReaderDesk> desk_;  // a reader's

  std::optional<sqlite::Connection> conn_;
  StoreInstance instance_;
  PrivacyRules privacy_rules_;
  PrivacyRules rule_snapshot_;
  LastEventCache last_events_;
  uint64_t uncommitted_events_ = 0;
  bool quit_ = false;
  bool commit_pending_ = false;
  // The error of a commit that lost acknowledged writes since the last ForceCommit or Close
  // answered.
  std::optional<DatastoreError> lost_commit_;
  // Since the last failed commit: each write is committed before its reply, so that no write
  // is acknowledged that a known failure may lose. Ends with a commit that stores writes while
  // the disk has room for a batch (kBatchingRoom).
  bool failing_ = false;
  // In the current transaction: a request changed rows; such a request was answered.
  bool wrote_ = false;
  bool acknowledged_writes_ = false;
  WorkerClock::TimePoint transaction_start_{};
  int64_t changes_at_begin_ = 0;
  // Whether the next wait polls the channel (StartSettings::spin) before it sleeps: when the last
  // request came within that time of the wait before it, so that polling is not spent in vain
  // at a slow pace.
  bool poll_next_ = false;
  // A reader's PRAGMA data_version when its bucket signature last matched the database.
  std::optional<int64_t> seen_data_version_;
  LongestSeeding seeding_;
  IntegrityCheck integrity_check_;
};

}  // namespace qx::datastore::detail

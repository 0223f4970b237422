// The worker's state and steps, shared by the files that implement it (worker.cc: start-up,
// the request loop and the commit policy; worker_serve.cc: the requests). Internal to the
// store: one object per worker thread, used only on that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/last_event_cache.h"
#include "datastore/privacy_filter.h"
#include "datastore/request.h"
#include "datastore/sqlite/connection.h"
#include "datastore/start_settings.h"
#include "datastore/store_instance.h"
#include "datastore/worker.h"
#include "datastore/worker_clock.h"
#include "datastore/worker_link.h"
#include "platform/log.h"

namespace qx::datastore::detail {

inline constexpr std::string_view kWorkerTarget = "qx_datastore::worker";

class StoreWorker {
 public:
  StoreWorker(StartSettings settings, std::shared_ptr<detail::RequestChannel> channel)
      : settings_(std::move(settings)),
        channel_(std::move(channel)),
        is_reader_(settings_.mode == OpenMode::kReader) {}

  void run() {
    if (prepare()) loop();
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
  void loop();
  bool begin();
  Wake wait(detail::Envelope& out);
  bool commit_due_after_reply() const;
  void commit(detail::ReplySender* held, StoreResult<Response>* held_reply);
  void checkpoint();
  bool has_writes() const { return conn_->total_changes() != changes_at_begin_; }

  // Logs why the store cannot be served; the worker then ends. Always false.
  bool fail_start(std::string_view reason, const std::string& error) {
    log::error(kWorkerTarget, "{}: {}", reason, error);
    return false;
  }

  StoreResult<Response> serve(Request& request);
  void check_bucket_signature();
  StoreResult<void> apply_stopwatch_rule(std::string_view bucket_id);

  sqlite::Connection& c() { return *conn_; }

  // Constant after construction
  const StartSettings settings_;
  const std::shared_ptr<detail::RequestChannel> channel_;
  const bool is_reader_;

  std::optional<sqlite::Connection> conn_;
  StoreInstance instance_;
  PrivacyRules privacy_rules_;
  PrivacyRules rule_snapshot_;
  LastEventCache last_events_;
  uint64_t uncommitted_events_ = 0;
  bool quit_ = false;
  bool commit_pending_ = false;
  WorkerClock::TimePoint transaction_start_{};
  int64_t changes_at_begin_ = 0;
};

}  // namespace qx::datastore::detail

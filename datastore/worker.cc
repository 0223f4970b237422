#include "datastore/internal/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "datastore/internal/buckets.h"
#include "datastore/internal/events.h"
#include "datastore/internal/export.h"
#include "datastore/internal/heartbeat_merge.h"
#include "datastore/internal/key_value.h"
#include "datastore/internal/last_event_cache.h"
#include "datastore/internal/legacy_import.h"
#include "datastore/internal/privacy_filter.h"
#include "datastore/internal/quick_check.h"
#include "datastore/internal/read_only_uri.h"
#include "datastore/internal/schema.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/store_worker.h"
#include "platform/log.h"

namespace qx::datastore {
namespace detail {
namespace {

constexpr std::string_view kRecoveryMarkerKey = "windows_python_recovery";

}  // namespace

bool StoreWorker::prepare() {
  const std::string& path = settings_.path;
  switch (settings_.mode) {
    case OpenMode::kFile: {
      auto c = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
      if (!c) return fail_start("Failed to create datastore", c.error().message);
      conn_.emplace(std::move(*c));
      break;
    }
    case OpenMode::kReadOnly: {
      auto c = open_read_only_uri(path);
      if (!c) return fail_start("Failed to open datastore read-only", c.error().message);
      conn_.emplace(std::move(*c));
      break;
    }
    case OpenMode::kReader: {
      // The connection is this worker thread's alone, as the writer's is: without SQLite's
      // per-connection mutex every column read is one atomic operation pair cheaper.
      auto c = sqlite::Connection::open(path, sqlite::kOpenReadOnly | sqlite::kOpenNoMutex);
      if (!c) return fail_start("Failed to open datastore reader", c.error().message);
      conn_.emplace(std::move(*c));
      break;
    }
  }
  if (auto r = c().set_busy_timeout(kBusyTimeout); !r) {
    return fail_start("Failed to set busy timeout", r.error().message);
  }
  const bool file = settings_.mode == OpenMode::kFile;
  bool wal = false;
  if (file) {
    auto mode = c().query_text("PRAGMA journal_mode=WAL");
    if (!mode) return fail_start("Failed to query journal_mode", mode.error().message);
    wal = *mode == "wal";
    if (!wal) {
      log::warn(kWorkerTarget, "Failed to enable WAL (journal_mode={}), continuing without it",
                *mode);
    }
    if (auto r = c().execute("PRAGMA synchronous=FULL"); !r) {
      return fail_start("Failed to set synchronous=FULL", r.error().message);
    }
    if (auto r = integrity_check_.start(path); !r) {
      log::warn(kWorkerTarget, "Could not start database integrity check thread: {}", r.error());
    }
  }
  auto instance = migrate_schema(c(), /*migrations_enabled=*/file);
  if (!instance) {
    log::error(kWorkerTarget, "{}", instance.error().debug());
    return false;
  }
  instance_ = std::move(*instance);
  share_bounds();
  if (published_ != nullptr && !is_reader_ && !wal) {
    // Without WAL the seeding's long read would hold the writer's commits back.
    published_->seeding_failed();
  } else if (published_ != nullptr && !is_reader_) {
    if (auto r = seeding_.start(path, published_); !r) {
      log::warn(kWorkerTarget, "Could not start the seeding of the longest events: {}", r.error());
    }
  }
  load_privacy_filters(c(), privacy_rules_);
  bool recovery_marker = false;
  if (file) {
    auto marker = get_value(c(), kRecoveryMarkerKey);
    recovery_marker = marker && *marker == "pending";
  }
  if (settings_.legacy.legacy_import_enabled && !legacy_import_step(recovery_marker)) return false;
  // A reader's file is written by another connection, whose lengthened events it cannot see.
  instance_.bound_ranged_reads = !is_reader_;
  return true;
}

bool StoreWorker::legacy_import_step(bool recovery_marker) {
  if (auto r = c().execute("BEGIN IMMEDIATE"); !r) {
    log::error(kWorkerTarget, "Unable to start immediate transaction on SQLite database! {}",
               r.error().message);
    return false;
  }
  auto rollback = [&] {
    // Deliberately ignored: the step goes on to rebuild the bucket cache either way.
    if (c().in_transaction()) (void)c().execute("ROLLBACK");
  };
  LegacyImportOutcome outcome =
      import_legacy_if_needed(instance_, c(), settings_.legacy.legacy_dbpath,
                              recovery_marker || settings_.legacy.force_legacy_import);
  bool committed_path = true;
  if (outcome == LegacyImportOutcome::kFailed) {
    log::error(kWorkerTarget, "Failed to do legacy import (rolling back): {}", "()");
    rollback();
    committed_path = false;
  } else if (recovery_marker) {
    if (auto r = insert_value(c(), kRecoveryMarkerKey, "done"); !r) {
      log::error(kWorkerTarget,
                 "Failed to mark windows_python_recovery done (rolling back legacy import): {}",
                 r.error().debug());
      rollback();
      committed_path = false;
    }
  }
  if (committed_path) {
    auto r = c().execute("COMMIT");
    rollback();
    if (!r)
      log::error(kWorkerTarget, "Failed to commit legacy import transaction: {}",
                 r.error().message);
  }
  auto instance = migrate_schema(c(), /*migrations_enabled=*/false);
  if (!instance) {
    log::error(kWorkerTarget, "{}", instance.error().debug());
    return false;
  }
  instance_ = std::move(*instance);
  share_bounds();
  return true;
}

void StoreWorker::share_bounds() {
  instance_.published = published_;
  instance_.reads_published = is_reader_ && published_ != nullptr;
}

bool StoreWorker::begin() {
  const char* sql = settings_.mode == OpenMode::kFile ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  auto r = c().execute(sql);
  if (!r) {
    log::error(kWorkerTarget, "Unable to start transaction! {}", r.error().message);
    return false;
  }
  return true;
}

bool StoreWorker::pause_before_retry() {
  const WorkerClock& clock = *settings_.clock;
  const WorkerClock::TimePoint until = clock.now() + kBeginRetryPause;
  for (;;) {
    // Nobody is left to serve once every handle is gone and nothing is queued.
    if (channel_->closed() && channel_->size() == 0) return false;
    WorkerClock::TimePoint now = clock.now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min(clock.wait_slice(), WorkerClock::Duration(until - now)));
  }
}

void StoreWorker::loop() {
  for (;;) {
    transaction_start_ = settings_.clock->now();
    // Before the transaction's first statement, so before its snapshot begins.
    if (instance_.reads_published) instance_.published_seen = published_->sequence();
    if (!begin()) {
      if (!pause_before_retry()) return;
      continue;
    }
    rule_snapshot_ = privacy_rules_;
    uncommitted_events_ = 0;
    commit_pending_ = false;
    wrote_ = false;
    acknowledged_writes_ = false;
    changes_at_begin_ = c().total_changes();

    for (;;) {
      CallHandle call;
      Wake wake = wait(call);
      if (wake == Wake::kIdleCommit) {
        commit(nullptr);
        break;
      }
      if (wake == Wake::kClosed) {
        log::error(kWorkerTarget, "DB worker quitting, error: {}", "RecvError");
        quit_ = true;
        commit(nullptr);
        break;
      }
      const int64_t changes_before = c().total_changes();
      std::optional<std::string> refused = serve(*call);
      if (!c().in_transaction()) {
        // SQLite rolled the transaction back itself (a full disk or an I/O error while pages
        // went out before the commit): its writes are lost as if its commit had failed.
        transaction_lost(refused.value_or("the transaction was rolled back"), &*call);
        break;
      }
      const bool wrote = !refused && c().total_changes() != changes_before;
      wrote_ = wrote_ || wrote;
      if (wrote && failing_) commit_pending_ = true;
      if (commit_pending_ || quit_) {
        commit(&*call);
        break;
      }
      acknowledged_writes_ = acknowledged_writes_ || wrote;
      call.finish();
      if (commit_due_after_reply()) {
        commit(nullptr);
        break;
      }
    }
    if (quit_) {
      log::info(kWorkerTarget, "DB Worker thread finished");
      return;
    }
  }
}

void StoreWorker::reader_loop() {
  // A reader's rules never change (it stores nothing), so a lost transaction has none to undo.
  rule_snapshot_ = privacy_rules_;
  set_desk_open(true);
  for (;;) {
    CallHandle call;
    // A reader wakes only for a request or the end.
    if (wait(call) != Wake::kRequest) {
      log::error(kWorkerTarget, "DB worker quitting, error: {}", "RecvError");
      break;
    }
    for (;;) {
      {
        MutexLock lock(desk_->mu);
        if (serve_read(*call)) {
          // After Close, callers find the desk closed and their calls refused.
          if (quit_) desk_->worker = nullptr;
          break;
        }
      }
      if (!pause_before_retry()) {
        set_desk_open(false);
        return;
      }
    }
    if (quit_) break;
  }
  set_desk_open(false);
  log::info(kWorkerTarget, "DB Worker thread finished");
}

bool StoreWorker::serve_read(PendingCall& call) {
  // Before the transaction's first statement, so before its snapshot begins.
  if (instance_.reads_published) instance_.published_seen = published_->sequence();
  if (!begin()) return false;
  std::optional<std::string> refused = serve(call);
  if (!c().in_transaction()) {
    transaction_lost(refused.value_or("the transaction was rolled back"), &call);
  } else {
    // A read's reply does not wait for its COMMIT, which only ends the snapshot.
    commit(nullptr);
  }
  return true;
}

void StoreWorker::set_desk_open(bool open) {
  MutexLock lock(desk_->mu);
  desk_->worker = open ? this : nullptr;
}

std::optional<std::string> StoreWorker::serve(PendingCall& call) {
  return std::visit(
      [&](auto& r) -> std::optional<std::string> {
        using R = std::decay_t<decltype(r)>;
        log::trace(kWorkerTarget, "Serving {}", R::kName);
        auto& reply = call.reply<R>().emplace(serve(r));
        if (reply) return std::nullopt;
        return reply.error().text;
      },
      call.request());
}

void StoreWorker::fail(PendingCall& call, DatastoreError error) {
  std::visit(
      [&](auto& r) { call.reply<std::decay_t<decltype(r)>>().emplace(Err(std::move(error))); },
      call.request());
}

StoreWorker::Wake StoreWorker::wait(CallHandle& out) {
  const auto idle_since = std::chrono::steady_clock::now();
  if (poll_next_) (void)channel_->poll_ready(settings_.spin);  // receive() tells what came
  const Wake wake = receive(out);
  if (wake == Wake::kRequest) poll_next_ = out->sent_at() - idle_since <= settings_.spin;
  return wake;
}

StoreWorker::Wake StoreWorker::receive(CallHandle& out) {
  const WorkerClock& clock = *settings_.clock;
  for (;;) {
    // Only a writer with uncommitted writes has a reason to wake up on its own.
    if (is_reader_ || !has_writes()) {
      std::optional<CallHandle> e = channel_->receive();
      if (!e) return Wake::kClosed;
      out = std::move(*e);
      return Wake::kRequest;
    }
    WorkerClock::Duration age = clock.now() - transaction_start_;
    if (age > kTransactionAgeLimit) return Wake::kIdleCommit;
    WorkerClock::Duration slice = clock.wait_slice();
    WorkerClock::Duration timeout =
        slice != WorkerClock::Duration::max()
            ? slice
            : WorkerClock::Duration(kTransactionAgeLimit - age) + std::chrono::nanoseconds(1);
    Received<CallHandle> r = channel_->receive_for(timeout);
    if (r.status == ReceiveStatus::kValue) {
      out = std::move(*r.value);
      return Wake::kRequest;
    }
    if (r.status == ReceiveStatus::kClosed) return Wake::kClosed;
  }
}

bool StoreWorker::commit_due_after_reply() const {
  if (settings_.clock->now() - transaction_start_ > kTransactionAgeLimit) return true;
  return uncommitted_events_ > kUncommittedEventLimit;
}

void StoreWorker::commit(PendingCall* held) {
  if (log::enabled(log::Level::kDebug)) {
    log::debug(kWorkerTarget, "Committing DB! Force commit {}, {} uncommitted events",
               commit_pending_, uncommitted_events_);
  }
  auto r = c().execute("COMMIT");
  if (c().in_transaction()) {
    // Deliberately ignored: the outcome of the first COMMIT decides what is reported.
    if (!c().execute("COMMIT")) (void)c().execute("ROLLBACK");
  }
  if (!r) {
    transaction_lost(r.error().message, held);
    return;
  }
  if (quit_ && settings_.mode == OpenMode::kFile) checkpoint();
  if (failing_ && wrote_ && has_room_to_batch()) failing_ = false;
  answer_held(held, std::nullopt);
}

void StoreWorker::transaction_lost(std::string_view why, PendingCall* held) {
  log::error(kWorkerTarget, "Failed to commit datastore transaction ({} events lost): {}",
             uncommitted_events_, why);
  privacy_rules_ = rule_snapshot_;
  // The rolled-back writes may have created buckets, rows and last events that no longer
  // exist; what the worker remembers of them must go too, or a later write lands in a row
  // id that SQLite hands out again.
  last_events_.clear();
  if (auto reload = get_stored_buckets(instance_, c()); !reload) {
    log::error(kWorkerTarget, "Failed to reload the bucket list after a failed commit: {}",
               reload.error().debug());
  }
  DatastoreError error = DatastoreError::commit_failure(
      fmt::format("Failed to commit datastore transaction: {}", why));
  failing_ = true;
  // Writes were acknowledged before this commit: the next barrier (ForceCommit, Close) must
  // not answer OK as if they were stored.
  if (acknowledged_writes_) lost_commit_ = error;
  answer_held(held, std::move(error));
}

void StoreWorker::answer_held(PendingCall* held, std::optional<DatastoreError> failure) {
  // After Close nothing more is accepted, so a later call fails at once rather than queueing.
  if (quit_) channel_->close();
  if (held == nullptr) return;
  const bool barrier = std::holds_alternative<request::ForceCommit>(held->request()) ||
                       std::holds_alternative<request::Close>(held->request());
  if (failure) fail(*held, std::move(*failure));
  if (barrier && lost_commit_) fail(*held, *std::exchange(lost_commit_, std::nullopt));
}

bool StoreWorker::has_room_to_batch() const {
  std::filesystem::path folder = std::filesystem::path(settings_.path).parent_path();
  std::error_code ec;
  const std::filesystem::space_info space =
      std::filesystem::space(folder.empty() ? std::filesystem::path(".") : folder, ec);
  return ec || space.available >= kBatchingRoom;
}

void StoreWorker::checkpoint() {
  auto s = c().prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!s) {
    log::warn(kWorkerTarget, "WAL checkpoint on close failed: {}", s.error().message);
    return;
  }
  auto row = s->step();
  if (!row) {
    log::warn(kWorkerTarget, "WAL checkpoint on close failed: {}", row.error().message);
    return;
  }
  if (!*row) {
    log::warn(kWorkerTarget, "WAL checkpoint on close failed: {}", "no result row");
    return;
  }
  int64_t busy = s->column_int64(0);
  int64_t wal = s->column_int64(1);
  int64_t checkpointed = s->column_int64(2);
  if (busy != 0) {
    log::warn(kWorkerTarget,
              "WAL checkpoint on close incomplete (busy={}, log={}, checkpointed={})", busy, wal,
              checkpointed);
  } else {
    log::debug(kWorkerTarget, "Checkpointed WAL on close");
  }
}

}  // namespace detail

void store_worker(StartSettings settings, std::shared_ptr<detail::RequestChannel> channel,
                  std::shared_ptr<PublishedLongest> published,
                  std::shared_ptr<detail::ReaderDesk> desk) {
  detail::StoreWorker worker(std::move(settings), std::move(channel), std::move(published),
                             std::move(desk));
  worker.run();
}

}  // namespace qx::datastore

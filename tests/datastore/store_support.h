// Helpers for the store tests: events and buckets, a hand-moved worker clock, a raw inspection
// connection, and SQLite hooks (statement counting, failing COMMITs, refused BEGINs) on the
// connections a store opens for a watched file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "datastore/internal/sqlite/connection.h"
#include "datastore/worker_clock.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/instant.h"

namespace qx::datastore::testing {

using models::Bucket;
using models::Event;
using models::Instant;
using models::Json;
using models::Span;

inline Instant at_seconds(double s) {
  return Instant::from_unix_nanos(static_cast<int64_t>(s * 1e9));
}

inline Event event_at(double start_s, double duration_s, Json data = Json::object()) {
  Event e;
  e.timestamp = at_seconds(start_s);
  e.duration = Span::from_nanos(static_cast<int64_t>(duration_s * 1e9));
  e.data = std::move(data);
  return e;
}

inline Bucket bucket_named(std::string id, std::string type = "test") {
  Bucket b;
  b.id = std::move(id);
  b._type = std::move(type);
  b.client = "test-client";
  b.hostname = "host";
  return b;
}

// A clock that moves only when told to; the worker looks at it every millisecond.
class FakeClock final : public WorkerClock {
 public:
  TimePoint now() const override { return TimePoint(Duration(ns_.load())); }
  Duration wait_slice() const override { return std::chrono::milliseconds(1); }
  void advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<Duration::rep> ns_{1'000'000'000'000};
};

// A second connection on the store's file: it sees only what the worker has committed.
inline int64_t committed_count(const std::filesystem::path& db, const std::string& sql) {
  auto c = sqlite::Connection::open(db.string(), sqlite::kOpenReadOnly);
  if (!c) return -1;
  // Deliberately ignored: a missing busy time-out only makes the read fail, which shows as -1.
  (void)c->set_busy_timeout(std::chrono::seconds(5));
  auto n = c->query_int64(sql);
  return n ? *n : -1;
}

// Waits (up to 20 s of real time) until `pred` holds; true when it did.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Hooks on every connection that SQLite opens for a watched file, through an automatic
// extension: statements are counted by their first word, COMMITs can be made to fail, BEGINs
// refused and an INSERT interrupted (which makes SQLite roll back the whole transaction).
class SqliteHooks {
 public:
  static SqliteHooks& instance() {
    static SqliteHooks* hooks = [] {
      auto* h = new SqliteHooks();  // process-wide on purpose: SQLite's extension list is
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(&SqliteHooks::on_open));
      return h;
    }();
    return *hooks;
  }

  // Connections opened from now on for `path` are watched.
  void watch(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    watched_ = std::filesystem::weakly_canonical(path).string();
    counts_.clear();
  }
  void reset_counts() {
    std::lock_guard lock(mu_);
    counts_.clear();
  }
  int count(const std::string& first_word) {
    std::lock_guard lock(mu_);
    return counts_[first_word];
  }
  // The next `n` COMMITs on watched connections fail (and roll back).
  void fail_commits(int n) { fail_commits_ = n; }
  // While set, BEGIN on watched connections is refused; refused BEGINs are counted.
  void refuse_begins(bool on) { refuse_begins_ = on; }
  int refused_begins() const { return refused_begins_.load(); }
  // The next INSERT on a watched connection is interrupted.
  void interrupt_next_insert() { interrupt_insert_ = true; }
  // While set, every statement on a watched connection whose text begins with `text` is
  // interrupted (empty: none).
  void interrupt_statements_beginning(std::string text) {
    std::lock_guard lock(mu_);
    interrupt_prefix_ = std::move(text);
  }
  // While set, a statement on a watched connection whose text begins with `text` stops once its
  // snapshot has begun, until this is set empty again (or a minute passes, so that a failing
  // test still ends).
  void hold_statements_beginning(std::string text) {
    {
      std::lock_guard lock(mu_);
      hold_prefix_ = std::move(text);
    }
    held_changed_.notify_all();
  }
  // Whether a statement is held now.
  bool holding() {
    std::lock_guard lock(mu_);
    return held_ > 0;
  }

 private:
  static int on_open(sqlite3* db, char**, const void*) {
    SqliteHooks& h = instance();
    const char* name = sqlite3_db_filename(db, "main");
    {
      std::lock_guard lock(h.mu_);
      if (name == nullptr || h.watched_.empty() || h.watched_ != name) return SQLITE_OK;
    }
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &SqliteHooks::on_trace, &h);
    sqlite3_commit_hook(db, &SqliteHooks::on_commit, &h);
    sqlite3_set_authorizer(db, &SqliteHooks::on_authorize, &h);
    sqlite3_progress_handler(db, 1, &SqliteHooks::on_progress, &h);
    return SQLITE_OK;
  }

  static int on_trace(unsigned, void* ctx, void* p, void*) {
    auto* h = static_cast<SqliteHooks*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (sql == nullptr) return 0;
    std::string s(sql);
    size_t b = s.find_first_not_of(" \n\t");
    if (b == std::string::npos) return 0;
    size_t e = s.find_first_of(" \n\t(;", b);
    std::string word = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (word == "INSERT" && h->interrupt_insert_.exchange(false)) h->interrupting_ = true;
    std::lock_guard lock(h->mu_);
    ++h->counts_[word];
    // The statement runs on this thread, and so does its progress handler.
    Here& here = here_on_this_thread();
    if (!h->interrupt_prefix_.empty() && s.rfind(h->interrupt_prefix_, b) == b) {
      here.interrupt = true;
    }
    if (!h->hold_prefix_.empty() && s.rfind(h->hold_prefix_, b) == b) {
      here.hold = sqlite3_db_handle(static_cast<sqlite3_stmt*>(p));
    }
    return 0;
  }

  // What the statement that runs on this thread is to meet in its progress handler.
  struct Here {
    bool interrupt = false;
    sqlite3* hold = nullptr;  // held once its connection is in a read transaction
  };
  static Here& here_on_this_thread() {
    thread_local Here here;
    return here;
  }

  static int on_progress(void* ctx) {
    auto* h = static_cast<SqliteHooks*>(ctx);
    Here& here = here_on_this_thread();
    if (std::exchange(here.interrupt, false)) return 1;
    if (here.hold != nullptr && sqlite3_txn_state(here.hold, "main") >= SQLITE_TXN_READ) {
      here.hold = nullptr;
      std::unique_lock lock(h->mu_);
      ++h->held_;
      h->held_changed_.wait_for(lock, std::chrono::minutes(1),
                                [h] { return h->hold_prefix_.empty(); });
      --h->held_;
    }
    return h->interrupting_.exchange(false) ? 1 : 0;
  }

  static int on_commit(void* ctx) {
    auto* h = static_cast<SqliteHooks*>(ctx);
    int n = h->fail_commits_.load();
    while (n > 0) {
      if (h->fail_commits_.compare_exchange_weak(n, n - 1)) return 1;
    }
    return 0;
  }

  static int on_authorize(void* ctx, int action, const char* what, const char*, const char*,
                          const char*) {
    auto* h = static_cast<SqliteHooks*>(ctx);
    if (action != SQLITE_TRANSACTION || what == nullptr || std::string(what) != "BEGIN") {
      return SQLITE_OK;
    }
    if (!h->refuse_begins_.load()) return SQLITE_OK;
    ++h->refused_begins_;
    return SQLITE_DENY;
  }

  std::mutex mu_;
  std::string watched_;                // guarded by mu_
  std::map<std::string, int> counts_;  // guarded by mu_
  std::string interrupt_prefix_;       // guarded by mu_
  std::string hold_prefix_;            // guarded by mu_
  int held_ = 0;                       // guarded by mu_
  std::condition_variable held_changed_;
  std::atomic<int> fail_commits_{0};
  std::atomic<bool> refuse_begins_{false};
  std::atomic<int> refused_begins_{0};
  std::atomic<bool> interrupt_insert_{false};
  std::atomic<bool> interrupting_{false};  // the running INSERT is interrupted at its next step
};

}  // namespace qx::datastore::testing

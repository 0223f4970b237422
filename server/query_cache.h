// QueryCache: the shared cache of query results per period, with its limits and the tracking
// of writes the writer has not committed yet. Thread-safe (one lock inside). This holds the
// construction and the switch the start-up uses; the query route fills and reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qx::server {

class QueryCache {
 public:
  struct Limits {
    std::chrono::seconds settle_window{600};  // a period is cached once it ended this long ago
    size_t max_entries = 10'000;
    size_t max_bytes = 134'217'728;
    size_t max_journal = 10'000;
  };

  QueryCache() : QueryCache(Limits{}) {}
  explicit QueryCache(Limits limits) : limits_(limits) {}
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  const Limits& limits() const { return limits_; }

  // Starts tracking the writes that the writer has not committed, so that a query on the
  // reader can tell when it would miss them.
  void enable_flush_tracking() {
    std::lock_guard lock(mu_);
    flush_tracking_ = true;
  }
  bool flush_tracking() const {
    std::lock_guard lock(mu_);
    return flush_tracking_;
  }

 private:
  const Limits limits_;  // Constant after construction
  mutable std::mutex mu_;
  bool flush_tracking_ = false;  // Guarded by mu_
};

}  // namespace qx::server

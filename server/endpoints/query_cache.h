// QueryCache: the server's one cache of query results per period, shared by every handler
// through the server state. Writes are numbered and journaled so that a result computed while
// an overlapping write landed is refused; with flush tracking on, the writes the writer may not
// have committed yet stay pending until a flush. Thread-safe: one lock inside, held only within
// each operation and never while another lock is taken. Lives only in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/instant.h"
#include "models/time_interval.h"
#include "platform/mutex.h"

namespace qx::server::endpoints {

// A pair of UTC times; both ends inclusive. A range whose end lies before its start (an event
// with a negative duration) is kept as it is.
struct TimeRange {
  models::Instant start;
  models::Instant end;

  static TimeRange of(const models::TimeInterval& period) { return {period.start, period.end}; }
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// Each one's start is at or before the other's end: touching ranges overlap.
inline bool overlaps(const TimeRange& a, const TimeRange& b) {
  return a.start <= b.end && b.start <= a.end;
}

// Sorted by start then end, overlapping and touching ranges merged; more than `limit` merged
// ranges collapse into one from the first start to the latest end.
std::vector<TimeRange> normalize_ranges(std::vector<TimeRange> ranges, size_t limit);

// The period's two instants and the SHA-256 digest of the query code (the lines joined with
// "\n"): period texts that denote the same instants give the same key.
struct CacheKey {
  models::Instant start;
  models::Instant end;
  std::array<unsigned char, 32> digest{};

  CacheKey(const models::TimeInterval& period, std::string_view code);
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  size_t operator()(const CacheKey& key) const;
};

using SharedText = std::shared_ptr<const std::string>;

class QueryCache {
 public:
  struct Limits {
    std::chrono::seconds settle_window{600};  // a period is cacheable once it ended this long ago
    uint64_t max_entries = 10'000;
    uint64_t max_bytes = 134'217'728;
    uint64_t max_journal = 10'000;  // also the pending list's overflow limit
  };
  // What a cached entry costs beyond its text.
  static constexpr uint64_t kEntryOverhead = 56;
  static constexpr size_t kMaxRangesPerWrite = 64;

  QueryCache() : QueryCache(Limits{}) {}
  explicit QueryCache(Limits limits) : limits_(limits) {}
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  const Limits& limits() const { return limits_; }

  // Starts tracking the writes that the writer has not committed, so that a query on the
  // reader can tell when it would miss them. Called once, before serving, when a reader exists.
  void enable_flush_tracking();
  bool flush_tracking() const;

  // The period ended at least the settle window before `now` (the current UTC time).
  bool is_cacheable(const models::TimeInterval& period) const;
  bool is_cacheable(const models::TimeInterval& period, models::Instant now) const;

  // The number of the last recorded write (0: none yet).
  uint64_t current_write_seq() const;

  // The cached text, or nothing; hits and misses both advance the use counter.
  SharedText get(const CacheKey& key);

  // Stores the text unless it is too large, or a write recorded after `start_seq` overlaps
  // the period (or the journal lost a write after it), or, with tracking on, a pending write
  // overlaps it (a reader may not have seen it). Evicts the least recently used entries past
  // the limits. True when stored.
  bool insert(const CacheKey& key, const TimeRange& period, SharedText text, uint64_t start_seq);

  // Numbers and journals one write of these ranges (in any order; nothing for none), keeps it
  // pending when tracking, and drops the entries whose period overlaps a range.
  void record_write(std::vector<TimeRange> ranges);
  // A write over all time, then no entries at all.
  void invalidate_all();

  // The current write number when a pending write overlaps one of the periods (or the pending
  // list overflowed); nothing otherwise.
  std::optional<uint64_t> needs_flush(const std::vector<TimeRange>& periods) const;
  // The writer committed every write up to `seq`: they are no longer pending.
  void mark_flushed(uint64_t seq);

  size_t entry_count() const;
  uint64_t total_bytes() const;

 private:
  struct Entry {
    TimeRange period;
    SharedText text;
    uint64_t size = 0;
    uint64_t last_used = 0;
  };
  struct WriteRecord {
    uint64_t seq = 0;
    std::vector<TimeRange> ranges;
  };
  static bool touches(const WriteRecord& record, const TimeRange& period);
  void evict_locked() QX_REQUIRES(mu_);

  const Limits limits_;  // Constant after construction
  mutable Mutex mu_;
  std::unordered_map<CacheKey, Entry, CacheKeyHash> entries_ QX_GUARDED_BY(mu_);
  uint64_t total_bytes_ QX_GUARDED_BY(mu_) = 0;
  uint64_t tick_ QX_GUARDED_BY(mu_) = 0;
  uint64_t write_seq_ QX_GUARDED_BY(mu_) = 0;
  std::deque<WriteRecord> journal_ QX_GUARDED_BY(mu_);
  std::vector<WriteRecord> pending_ QX_GUARDED_BY(mu_);
  bool pending_overflowed_ QX_GUARDED_BY(mu_) = false;
  uint64_t overflow_seq_ QX_GUARDED_BY(mu_) = 0;
  bool tracking_ QX_GUARDED_BY(mu_) = false;
};

}  // namespace qx::server::endpoints

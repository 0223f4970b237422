/*
 * Holds result texts in memory under one mutex and decides which may be stored and which must go.
 * A caller notes the write number, computes its result, then passes that number to insert, which
 * checks the period against the writes journaled since and, with tracking on, against those still
 * pending. record_write feeds both lists and drops overlapped entries in the same locked step.
 * needs_flush hands out the number that mark_flushed takes back once the commit has succeeded.
 */
#include "server/endpoints/query_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qx::server::endpoints {

namespace {
models::Instant utc_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return models::Instant::from_unix_nanos(ns.count());
}
}  // namespace

std::vector<TimeRange> normalize_ranges(std::vector<TimeRange> ranges, size_t limit) {
  std::sort(ranges.begin(), ranges.end(), [](const TimeRange& a, const TimeRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<TimeRange> out;
  for (const TimeRange& r : ranges) {
    // Sorting by start means only the last output range can meet the next one: [1,3], [3,5], [7,8]
    // become [1,5], [7,8].
    if (out.empty() || r.start > out.back().end) {
      out.push_back(r);
    } else {
      out.back().end = std::max(out.back().end, r.end);
    }
  }
  if (out.size() > limit) {
    // The last range need not end latest, because an end may lie before its start: [1,5] and
    // [10,2] stay separate, and with a limit of 1 they collapse to [1,5].
    models::Instant latest = out.front().end;
    for (const TimeRange& r : out) latest = std::max(latest, r.end);
    return {TimeRange{out.front().start, latest}};
  }
  return out;
}

CacheKey::CacheKey(const models::TimeInterval& period, std::string_view code)
    : start(period.start), end(period.end) {
  unsigned int length = 0;
  // SHA-256 over memory cannot fail short of an allocation failure inside OpenSSL.
  (void)EVP_Digest(code.data(), code.size(), digest.data(), &length, EVP_sha256(), nullptr);
}

size_t CacheKeyHash::operator()(const CacheKey& key) const {
  size_t h = 0;
  std::memcpy(&h, key.digest.data(), sizeof h);
  // The same code over different periods gives the same digest, so the instants are mixed in to
  // spread those keys over the buckets.
  auto mix = [&h](int64_t v) { h ^= std::hash<int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6); };
  mix(key.start.unix_seconds());
  mix(key.start.subsec_nanos());
  mix(key.end.unix_seconds());
  mix(key.end.subsec_nanos());
  return h;
}

void QueryCache::enable_flush_tracking() {
  MutexLock lock(mu_);
  tracking_ = true;
}

bool QueryCache::flush_tracking() const {
  MutexLock lock(mu_);
  return tracking_;
}

bool QueryCache::is_cacheable(const models::TimeInterval& period) const {
  return is_cacheable(period, utc_now());
}

bool QueryCache::is_cacheable(const models::TimeInterval& period, models::Instant now) const {
  // The bound is inclusive: with a window of 600 s and now at 12:00:00, a period ending 11:50:00
  // qualifies and one ending 11:50:01 does not.
  return period.end <= now - models::Span::from_seconds(limits_.settle_window.count());
}

uint64_t QueryCache::current_write_seq() const {
  MutexLock lock(mu_);
  return write_seq_;
}

SharedText QueryCache::get(const CacheKey& key) {
  MutexLock lock(mu_);
  ++tick_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.last_used = tick_;
  return it->second.text;
}

bool QueryCache::touches(const WriteRecord& record, const TimeRange& period) {
  return std::any_of(record.ranges.begin(), record.ranges.end(),
                     [&](const TimeRange& r) { return overlaps(r, period); });
}

bool QueryCache::insert(const CacheKey& key, const TimeRange& period, SharedText text,
                        uint64_t start_seq) {
  // Saturates instead of wrapping; a wrapped sum would look small and pass the size check below.
  uint64_t size = text->size() > std::numeric_limits<uint64_t>::max() - kEntryOverhead
                      ? std::numeric_limits<uint64_t>::max()
                      : text->size() + kEntryOverhead;
  if (size > limits_.max_bytes) return false;

  MutexLock lock(mu_);
  if (write_seq_ != start_seq) {
    // Numbers in the journal are consecutive, so a gap shows at its front: with start_seq 5, a
    // front of 6 is complete, while a front of 7 means write 6 was dropped unchecked.
    if (journal_.empty() || journal_.front().seq > start_seq + 1) return false;
    for (const WriteRecord& record : journal_) {
      if (record.seq > start_seq && touches(record, period)) return false;
    }
  }
  // A reader store sees only committed writes: a result computed while an overlapping write
  // was still uncommitted (a failed flush, or a write that came after the flush check) may
  // lack it, however early that write was numbered.
  if (tracking_) {
    // The overflow emptied the list, so it can no longer tell which periods are affected; nothing
    // is stored until a flush covers it.
    if (pending_overflowed_) return false;
    for (const WriteRecord& record : pending_) {
      if (touches(record, period)) return false;
    }
  }

  ++tick_;
  // The replaced entry's size comes off first, which keeps total_bytes_ equal to the sum of the
  // entry sizes.
  if (auto it = entries_.find(key); it != entries_.end()) {
    total_bytes_ -= it->second.size;
    entries_.erase(it);
  }
  total_bytes_ += size;
  entries_.insert_or_assign(key, Entry{period, std::move(text), size, tick_});
  evict_locked();
  return true;
}

void QueryCache::evict_locked() {
  // Ticks are unique, so the oldest entry is unambiguous, and an entry just inserted holds the
  // highest tick and goes last. Each eviction scans the whole map.
  while (entries_.size() > limits_.max_entries ||
         (!entries_.empty() && total_bytes_ > limits_.max_bytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    total_bytes_ -= oldest->second.size;
    entries_.erase(oldest);
  }
}

void QueryCache::record_write(std::vector<TimeRange> ranges) {
  std::vector<TimeRange> normal = normalize_ranges(std::move(ranges), kMaxRangesPerWrite);
  if (normal.empty()) return;

  MutexLock lock(mu_);
  // Numbering, journaling and dropping entries share one lock hold: a racing insert either lands
  // before and is dropped here, or comes after and finds this write in the journal.
  const uint64_t seq = ++write_seq_;
  if (journal_.size() >= limits_.max_journal) journal_.pop_front();
  journal_.push_back(WriteRecord{seq, normal});
  if (tracking_) {
    pending_.push_back(WriteRecord{seq, normal});
    if (pending_.size() > limits_.max_journal) {
      pending_.clear();
      pending_overflowed_ = true;
      // Later writes collect in the emptied list again; a further overflow moves this number
      // forward.
      overflow_seq_ = seq;
    }
  }
  const WriteRecord& record = journal_.back();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (touches(record, it->second.period)) {
      total_bytes_ -= it->second.size;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void QueryCache::invalidate_all() {
  // record_write takes the lock itself, so it runs before the lock below. Its record also makes
  // insert refuse results whose computation began earlier.
  record_write({TimeRange{models::Instant::min(), models::Instant::max()}});
  MutexLock lock(mu_);
  entries_.clear();
  total_bytes_ = 0;
}

std::optional<uint64_t> QueryCache::needs_flush(const std::vector<TimeRange>& periods) const {
  MutexLock lock(mu_);
  // The latest number is read before the commit starts, so writes recorded while it runs stay
  // pending.
  if (pending_overflowed_) return write_seq_;
  for (const WriteRecord& record : pending_) {
    for (const TimeRange& period : periods) {
      if (touches(record, period)) return write_seq_;
    }
  }
  return std::nullopt;
}

void QueryCache::mark_flushed(uint64_t seq) {
  MutexLock lock(mu_);
  // Records are appended in ascending order, so the flushed ones form a prefix: with 4, 6 and 9
  // pending, seq 6 leaves 9.
  auto kept = std::find_if(pending_.begin(), pending_.end(),
                           [seq](const WriteRecord& r) { return r.seq > seq; });
  pending_.erase(pending_.begin(), kept);
  if (pending_overflowed_ && seq >= overflow_seq_) {
    pending_overflowed_ = false;
    overflow_seq_ = 0;
  }
}

size_t QueryCache::entry_count() const {
  MutexLock lock(mu_);
  return entries_.size();
}

uint64_t QueryCache::total_bytes() const {
  MutexLock lock(mu_);
  return total_bytes_;
}

}  // namespace qx::server::endpoints

/*
 * Keeps one maximum per bid under a mutex, the larger of a value seeded once and the durations
 * raised before or after it.
 */
#include "datastore/internal/published_longest.h"

#include <algorithm>

namespace qx::datastore {

void PublishedLongest::raise(int64_t bid, int64_t duration) {
  MutexLock lock(mu_);
  Entry& e = entries_[bid];
  e.raised = std::max(e.raised, duration);
}

uint64_t PublishedLongest::sequence() const {
  MutexLock lock(mu_);
  return sequence_;
}

// A bid seeded later than `seen` gives nothing: with seeded_at 5, seen 4 is refused and seen 5 is
// answered.
std::optional<int64_t> PublishedLongest::bound(int64_t bid, uint64_t seen) const {
  MutexLock lock(mu_);
  auto e = entries_.find(bid);
  if (e == entries_.end() || !e->second.seeded || e->second.seeded_at > seen) return std::nullopt;
  return std::max(*e->second.seeded, e->second.raised);
}

void PublishedLongest::seed(int64_t bid, int64_t longest) {
  MutexLock lock(mu_);
  Entry& e = entries_[bid];
  if (e.seeded) return;
  e.seeded = longest;
  e.seeded_at = ++sequence_;
}

}  // namespace qx::datastore

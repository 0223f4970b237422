#include "datastore/internal/published_longest.h"

#include <algorithm>
#include <limits>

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

std::optional<int64_t> PublishedLongest::bound_locked(int64_t bid, uint64_t seen) const {
  auto e = entries_.find(bid);
  if (e != entries_.end() && e->second.seeded && e->second.seeded_at <= seen) {
    return std::max(*e->second.seeded, e->second.raised);
  }
  if (seeding_ == Seeding::kDone && seeded_all_at_ <= seen) {
    // Unseeded when the complete seeding came (it would have seeded the bucket otherwise): no
    // event of the bucket was in its snapshot, so the writer wrote all the bucket holds.
    return e == entries_.end() ? 0 : e->second.raised;
  }
  return std::nullopt;
}

std::optional<int64_t> PublishedLongest::bound(int64_t bid, uint64_t seen) const {
  MutexLock lock(mu_);
  return bound_locked(bid, seen);
}

std::optional<int64_t> PublishedLongest::writer_bound(int64_t bid) const {
  MutexLock lock(mu_);
  return bound_locked(bid, std::numeric_limits<uint64_t>::max());
}

void PublishedLongest::seed(int64_t bid, int64_t longest) {
  MutexLock lock(mu_);
  Entry& e = entries_[bid];
  if (e.seeded) return;
  e.seeded = longest;
  e.seeded_at = ++sequence_;
}

void PublishedLongest::seed_all(const std::vector<std::pair<int64_t, int64_t>>& longest) {
  MutexLock lock(mu_);
  const uint64_t at = ++sequence_;
  for (const auto& [bid, length] : longest) {
    Entry& e = entries_[bid];
    if (e.seeded) continue;
    e.seeded = length;
    e.seeded_at = at;
  }
  seeded_all_at_ = at;
  seeding_ = Seeding::kDone;
}

void PublishedLongest::seeding_failed() {
  MutexLock lock(mu_);
  if (seeding_ == Seeding::kRunning) seeding_ = Seeding::kFailed;
}

PublishedLongest::Seeding PublishedLongest::seeding() const {
  MutexLock lock(mu_);
  return seeding_;
}

}  // namespace qx::datastore

/*
 * Spreads reads by per-reader counters that a Lease raises and lowers.
 */
#include "server/reader_pool.h"

namespace qx::server {

ReaderPool::ReaderPool(std::vector<datastore::Datastore> readers)
    : readers_(std::move(readers)), busy_(std::make_unique<std::atomic<int>[]>(readers_.size())) {}

// The scan stops at an idle reader: counts 2, 0, 1 give index 1; ties keep the lower index.
ReaderPool::Lease ReaderPool::take() {
  size_t best = 0;
  int least = busy_[0].load(std::memory_order_relaxed);
  for (size_t i = 1; i < readers_.size() && least > 0; ++i) {
    const int busy = busy_[i].load(std::memory_order_relaxed);
    if (busy < least) {
      best = i;
      least = busy;
    }
  }
  busy_[best].fetch_add(1, std::memory_order_relaxed);
  return Lease(readers_[best], busy_[best]);
}

}  // namespace qx::server

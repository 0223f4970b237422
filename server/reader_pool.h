// ReaderPool: the store's readers beside its writer, fixed at start, and which of them is busy.
// A read takes the least busy one (the first of those), so that one client's reads keep going
// to one reader, whose worker then is still awake and whose page cache holds what the last read
// brought in, while reads from many connections at once spread over them. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "datastore/datastore.h"

namespace qx::server {

class ReaderPool {
 public:
  // The store that one read goes to, counted busy until the lease ends.
  class Lease {
   public:
    // A store taken outside the pool (the writer), counted nowhere.
    explicit Lease(const datastore::Datastore& store) : store_(&store) {}
    Lease(Lease&& other) noexcept
        : store_(other.store_), busy_(std::exchange(other.busy_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (busy_ != nullptr) busy_->fetch_sub(1, std::memory_order_relaxed);
    }
    const datastore::Datastore& operator*() const { return *store_; }
    const datastore::Datastore* operator->() const { return store_; }

   private:
    friend class ReaderPool;
    Lease(const datastore::Datastore& store, std::atomic<int>& busy)
        : store_(&store), busy_(&busy) {}
    const datastore::Datastore* store_;
    std::atomic<int>* busy_ = nullptr;
  };

  ReaderPool() = default;
  explicit ReaderPool(std::vector<datastore::Datastore> readers);

  bool empty() const { return readers_.empty(); }
  size_t size() const { return readers_.size(); }
  // The least busy reader; the pool must not be empty.
  Lease take();
  // The last reader, counted nowhere: for the long reads (exports), which the other reads then
  // meet only when every other reader is busy. The pool must not be empty.
  const datastore::Datastore& last() const { return readers_.back(); }

 private:
  std::vector<datastore::Datastore> readers_;
  std::unique_ptr<std::atomic<int>[]> busy_;
};

}  // namespace qx::server

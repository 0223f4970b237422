// OnceCell<T>: a value written at most once and read by any thread afterwards; the first
// writer wins, readers see nothing until then. The cells of the notifier's process state live
// on the heap and are never destroyed (see process_state.h).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/mutex.h"

namespace qx::notify {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores the value unless one is stored already; whether this call stored it.
  bool set(T value) { return emplace(std::move(value)); }

  // The same, building the value in place from `args`.
  template <class... Args>
  bool emplace(Args&&... args) {
    MutexLock lock(mu_);
    if (value_.load(std::memory_order_acquire) != nullptr) return false;
    value_.store(new T(std::forward<Args>(args)...), std::memory_order_release);  // never freed
    return true;
  }

  // The value, or nullptr before the first set.
  T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  Mutex mu_;  // serialises writers
  std::atomic<T*> value_{nullptr};
};

}  // namespace qx::notify

// Taking a lock within a time limit, for the paths that must not wait long on a lock whose
// holder may be stuck (a fatal stop's log record). It tries a plain mutex every millisecond:
// std::timed_mutex's timed lock is a call that thread sanitizers do not follow.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace qx::platform {

// `lock` (not yet owning its mutex) owns it on return when it could be taken within `limit`.
template <class Mutex>
bool lock_within(std::unique_lock<Mutex>& lock, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qx::platform

// Taking a lock within a time limit, for the paths that must not wait long on a lock whose
// holder may be stuck (a fatal stop's log record). It tries a plain mutex every millisecond:
// std::timed_mutex's timed lock is a call that thread sanitizers do not follow.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/mutex.h"

namespace qx::platform {
namespace detail {

// True once `try_once()` succeeded, false when `limit` passed first.
template <class TryOnce>
bool retry_within(std::chrono::milliseconds limit, TryOnce try_once) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!try_once()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace detail

// `lock` (not yet owning its mutex) owns it on return when it could be taken within `limit`.
template <class M>
bool lock_within(std::unique_lock<M>& lock, std::chrono::milliseconds limit) {
  return detail::retry_within(limit, [&] { return lock.try_lock(); });
}

// `mu` is held on return when it could be taken within `limit`; the caller unlocks it.
inline bool lock_within(Mutex& mu, std::chrono::milliseconds limit) QX_TRY_ACQUIRE(true, mu)
    QX_NO_THREAD_SAFETY_ANALYSIS {  // the analysis cannot follow a lock taken in a lambda
  return detail::retry_within(limit, [&] { return mu.try_lock(); });
}

}  // namespace qx::platform

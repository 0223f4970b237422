// Mutex, SharedMutex and their scoped locks, and CondVar: std::mutex, std::shared_mutex and
// std::condition_variable carrying clang's thread-safety attributes, so that the clang build
// checks every QX_GUARDED_BY and QX_REQUIRES (platform/thread_annotations.h). Each wraps the
// standard type and adds nothing to it: the same lock, no allocation, no extra state but the
// scoped lock's own flag (as std::unique_lock has). Mutex is BasicLockable, so a
// std::condition_variable_any (needed for a wait that a stop token ends) waits on it directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace qx {

class CondVar;

class QX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QX_ACQUIRE() { mu_.lock(); }
  bool try_lock() QX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() QX_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Many readers or one writer.
class QX_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QX_ACQUIRE() { mu_.lock(); }
  void unlock() QX_RELEASE() { mu_.unlock(); }
  void lock_shared() QX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QX_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) from construction to destruction, except
// between an unlock() and the next lock().
template <class M>
class QX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) QX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QX_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QX_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() QX_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared from construction to destruction.
class QX_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) QX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() QX_RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A std::condition_variable whose waits name the Mutex the caller holds. A predicate is called
// with the mutex held, which the analysis learns when the predicate lambda says so:
// `cv.wait(mu_, [&]() QX_REQUIRES(mu_) { return ready_; });`.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Until `stop_waiting()` is true.
  template <class Predicate>
  void wait(Mutex& mu, Predicate stop_waiting) QX_REQUIRES(mu) {
    Lent lent(mu);
    cv_.wait(lent.lock, std::move(stop_waiting));
  }
  // Until notified (or woken spuriously) or `timeout` has passed.
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      QX_REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_for(lent.lock, timeout);
  }
  // Until `stop_waiting()` is true or `timeout` has passed; the predicate's last value.
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout,
                Predicate stop_waiting) QX_REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_for(lent.lock, timeout, std::move(stop_waiting));
  }

 private:
  // The caller's hold on the mutex, lent to the standard wait for its duration: this never
  // unlocks it, not even when the wait throws, so the caller's scoped lock still owns it.
  struct Lent {
    explicit Lent(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Lent() { (void)lock.release(); }  // the caller keeps the mutex
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace qx

// Channel<T>: a multi-producer, multi-consumer queue between threads, bounded or not, that can
// be closed. After close() no value is accepted; values already queued can still be received
// (or taken out with drain()), after which receivers see kClosed. A channel made with a spin
// time lets a receiver poll that long before it sleeps, which spares the two thread wake-ups of
// a request answered within microseconds. Thread-safe; share it through a shared_ptr or give it
// an owner that outlives every user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qx {

enum class ReceiveStatus {
  kValue,    // a value was received
  kTimeout,  // the time limit passed first
  kClosed,   // the channel is closed and empty
  kStopped,  // the stop token was triggered first
};

template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::kClosed;
  std::optional<T> value;  // set exactly when status is kValue
};

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // capacity 0: unbounded; otherwise send() blocks while `capacity` values are queued.
  // `spin`: how long a receiver polls before it waits asleep (0: not at all).
  explicit Channel(std::size_t capacity = 0,
                   std::chrono::nanoseconds spin = std::chrono::nanoseconds::zero())
      : capacity_(capacity), spin_(spin) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the value, waiting for room in a bounded channel. False when the channel is (or
  // becomes, while waiting) closed; the value is then dropped.
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || !full(); });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    ready_.store(true, std::memory_order_release);
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Queues the value only when that needs no wait. False when closed or full.
  bool try_send(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || full()) return false;
    queue_.push_back(std::move(value));
    ready_.store(true, std::memory_order_release);
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits without a limit for a value; nothing once the channel is closed and empty.
  std::optional<T> receive() {
    spin();
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop(lock).value;
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mu_);
    return pop(lock).value;
  }

  Received<T> receive_until(Clock::time_point deadline) {
    spin();
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); })) {
      return {ReceiveStatus::kTimeout, std::nullopt};
    }
    return pop(lock);
  }

  // A limit too large to add to the current time waits without a limit.
  Received<T> receive_for(Clock::duration timeout) {
    Clock::time_point now = Clock::now();
    if (timeout > Clock::time_point::max() - now) {
      std::optional<T> v = receive();
      return v ? Received<T>{ReceiveStatus::kValue, std::move(v)} : Received<T>{};
    }
    return receive_until(now + timeout);
  }

  // Waits for a value until the token is triggered.
  Received<T> receive(std::stop_token stop) {
    spin();
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); })) {
      return {ReceiveStatus::kStopped, std::nullopt};
    }
    return pop(lock);
  }

  // Refuses further values and wakes every waiting sender and receiver. Idempotent.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ready_.store(true, std::memory_order_release);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Takes every queued value out (for a receiver that stops and must release them).
  std::deque<T> drain() {
    std::deque<T> out;
    {
      std::lock_guard lock(mu_);
      out.swap(queue_);
      ready_.store(closed_, std::memory_order_release);
    }
    not_full_.notify_all();
    return out;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  bool full() const { return capacity_ != 0 && queue_.size() >= capacity_; }

  // Polls until a value is queued, the channel closes or the spin time has passed.
  void spin() const {
    if (spin_.count() <= 0 || ready_.load(std::memory_order_acquire)) return;
    const Clock::time_point deadline = Clock::now() + spin_;
    for (unsigned n = 1;; ++n) {
      if (ready_.load(std::memory_order_acquire)) return;
      if (n % 64 == 0 && Clock::now() >= deadline) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  }

  // Called with the lock held, after the wait: a value, or kClosed when none is queued.
  Received<T> pop(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return {};
    Received<T> r{ReceiveStatus::kValue, std::move(queue_.front())};
    queue_.pop_front();
    ready_.store(closed_ || !queue_.empty(), std::memory_order_release);
    bool bounded = capacity_ != 0;
    lock.unlock();
    if (bounded) not_full_.notify_one();
    return r;
  }

  // Constant after construction
  const std::size_t capacity_;
  const std::chrono::nanoseconds spin_;

  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;  // _any: the stop-token wait needs it
  std::condition_variable not_full_;
  // Guarded by mu_
  std::deque<T> queue_;
  bool closed_ = false;
  // A value is queued or the channel is closed; written under mu_, read by spin() without it.
  std::atomic<bool> ready_{false};
};

}  // namespace qx

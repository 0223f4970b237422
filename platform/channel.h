// Channel<T>: a multi-producer, multi-consumer queue between threads, bounded or not, that can
// be closed. After close() no value is accepted; values already queued can still be received
// (or taken out with drain()), after which receivers see kClosed. A channel made with a spin
// time lets a receiver poll that long before it sleeps, which spares the two thread wake-ups of
// a request answered within microseconds. select() waits on two channels at once without
// polling. Thread-safe; share it through a shared_ptr or give it an owner that outlives every
// user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/spin_wait.h"

namespace qx {

namespace detail {
// The wake-up of one select() call: channels that it watches raise the flag on every send and
// on close.
struct SelectWaker {
  Mutex mu;
  CondVar cv;
  bool raised QX_GUARDED_BY(mu) = false;

  void raise() {
    {
      MutexLock lock(mu);
      raised = true;
    }
    cv.notify_one();
  }
};
}  // namespace detail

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
    bool woke = false;
    return send(std::move(value), woke);
  }
  // As send(); `woke` tells whether a receiver was asleep in a wait, so that what depends on the
  // value takes a thread wake-up first.
  bool send(T value, bool& woke) {
    MutexLock lock(mu_);
    not_full_.wait(mu_, [&]() QX_REQUIRES(mu_) { return closed_ || !full(); });
    if (closed_) return false;
    woke = sleepers_ > 0;
    queue_.push_back(std::move(value));
    ready_.store(true, std::memory_order_release);
    wake_selectors();
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Queues the value only when that needs no wait. False when closed or full.
  bool try_send(T value) {
    MutexLock lock(mu_);
    if (closed_ || full()) return false;
    queue_.push_back(std::move(value));
    ready_.store(true, std::memory_order_release);
    wake_selectors();
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits without a limit for a value; nothing once the channel is closed and empty.
  std::optional<T> receive() {
    spin();
    MutexLock lock(mu_);
    ++sleepers_;
    not_empty_.wait(mu_, [&]() QX_REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    --sleepers_;
    Received<T> r = pop();
    lock.unlock();
    return wake_sender(std::move(r)).value;
  }

  std::optional<T> try_receive() {
    MutexLock lock(mu_);
    Received<T> r = pop();
    lock.unlock();
    return wake_sender(std::move(r)).value;
  }

  Received<T> receive_until(Clock::time_point deadline) {
    spin();
    MutexLock lock(mu_);
    ++sleepers_;
    const bool ready = not_empty_.wait_until(
        mu_, deadline, [&]() QX_REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    --sleepers_;
    if (!ready) return {ReceiveStatus::kTimeout, std::nullopt};
    Received<T> r = pop();
    lock.unlock();
    return wake_sender(std::move(r));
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
    MutexLock lock(mu_);
    ++sleepers_;
    const bool ready =
        not_empty_.wait(mu_, stop, [&]() QX_REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    --sleepers_;
    if (!ready) return {ReceiveStatus::kStopped, std::nullopt};
    Received<T> r = pop();
    lock.unlock();
    return wake_sender(std::move(r));
  }

  // Refuses further values and wakes every waiting sender and receiver. Idempotent.
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
      ready_.store(true, std::memory_order_release);
      wake_selectors();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Takes every queued value out (for a receiver that stops and must release them).
  std::deque<T> drain() {
    std::deque<T> out;
    {
      MutexLock lock(mu_);
      out.swap(queue_);
      ready_.store(closed_, std::memory_order_release);
    }
    not_full_.notify_all();
    return out;
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    MutexLock lock(mu_);
    return queue_.size();
  }

  // Polls, without the lock and without sleeping (it yields the processor every few
  // microseconds), for at most `limit` until a value is queued or the channel is closed; whether
  // one of them happened. For a receiver that decides before each receive how long to poll (a
  // channel made with a spin time polls that long by itself).
  bool poll_ready(std::chrono::nanoseconds limit) const {
    return platform::spin_until([&] { return ready_.load(std::memory_order_acquire); }, limit);
  }

 private:
  template <class A, class B>
  friend class Selection;

  void wake_selectors() QX_REQUIRES(mu_) {
    for (detail::SelectWaker* w : selectors_) w->raise();
  }
  void add_selector(detail::SelectWaker* w) {
    MutexLock lock(mu_);
    selectors_.push_back(w);
  }
  void remove_selector(detail::SelectWaker* w) {
    MutexLock lock(mu_);
    std::erase(selectors_, w);
  }
  // A value, kClosed when closed and empty, kTimeout (nothing yet) otherwise.
  Received<T> poll() {
    MutexLock lock(mu_);
    if (queue_.empty()) {
      return {closed_ ? ReceiveStatus::kClosed : ReceiveStatus::kTimeout, std::nullopt};
    }
    Received<T> r = pop();
    lock.unlock();
    return wake_sender(std::move(r));
  }

  bool full() const QX_REQUIRES(mu_) { return capacity_ != 0 && queue_.size() >= capacity_; }

  void spin() const { (void)poll_ready(spin_); }

  // After the wait: the front value taken out, or kClosed when none is queued.
  Received<T> pop() QX_REQUIRES(mu_) {
    if (queue_.empty()) return {};
    Received<T> r{ReceiveStatus::kValue, std::move(queue_.front())};
    queue_.pop_front();
    ready_.store(closed_ || !queue_.empty(), std::memory_order_release);
    return r;
  }
  // With the lock released after a pop(): a value taken from a bounded channel made room for a
  // sender that may be waiting.
  Received<T> wake_sender(Received<T> r) {
    if (r.value && capacity_ != 0) not_full_.notify_one();
    return r;
  }

  // Constant after construction
  const std::size_t capacity_;
  const std::chrono::nanoseconds spin_;

  mutable Mutex mu_;
  std::condition_variable_any not_empty_;  // _any: the stop-token wait needs it
  CondVar not_full_;
  // Guarded by mu_
  std::deque<T> queue_ QX_GUARDED_BY(mu_);
  bool closed_ QX_GUARDED_BY(mu_) = false;
  // select() calls waiting on this channel
  std::vector<detail::SelectWaker*> selectors_ QX_GUARDED_BY(mu_);
  int sleepers_ QX_GUARDED_BY(mu_) = 0;  // receivers in a wait on not_empty_
  // A value is queued or the channel is closed; written under mu_, read by spin() without it.
  std::atomic<bool> ready_{false};
};

// The outcome of select(): which channel answered (0: the first, 1: the second) and what it
// gave, a value or kClosed; the other member is left empty (status kClosed, no value).
template <class A, class B>
struct Selected {
  int index = 0;
  Received<A> first;
  Received<B> second;
};

template <class A, class B>
class Selection {
 public:
  // Waits without a limit until either channel has a value or is closed and empty; when both
  // are ready at once, the first is taken.
  static Selected<A, B> select(Channel<A>& a, Channel<B>& b) {
    detail::SelectWaker waker;
    a.add_selector(&waker);
    b.add_selector(&waker);
    Selected<A, B> out;
    for (;;) {
      // Registered before looking, so a send between the look and the wait raises the flag.
      {
        MutexLock lock(waker.mu);
        waker.raised = false;
      }
      if (auto r = a.poll(); r.status != ReceiveStatus::kTimeout) {
        out.index = 0;
        out.first = std::move(r);
        break;
      }
      if (auto r = b.poll(); r.status != ReceiveStatus::kTimeout) {
        out.index = 1;
        out.second = std::move(r);
        break;
      }
      MutexLock lock(waker.mu);
      waker.cv.wait(waker.mu, [&]() QX_REQUIRES(waker.mu) { return waker.raised; });
    }
    a.remove_selector(&waker);
    b.remove_selector(&waker);
    return out;
  }
};

// Waits for the first of two channels to give a value or report closed (see Selection).
template <class A, class B>
Selected<A, B> select(Channel<A>& a, Channel<B>& b) {
  return Selection<A, B>::select(a, b);
}

}  // namespace qx

// The plumbing between Datastore handles and their worker: one call in flight (request and
// reply storage in the caller's frame, so a call allocates nothing of its own), the worker's
// handle on it, the request channel, and the shared link that owns the worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/request.h"
#include "platform/channel.h"

namespace qx::datastore::detail {

// One call: the caller builds it on its stack, sends a handle to the worker and waits until
// the worker has finished with it; the worker fills the reply (or not, when it ends first).
class PendingCall {
 public:
  PendingCall(Request& request, void* reply) : request_(request), reply_(reply) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  Request& request() { return request_; }
  // The caller's reply storage for its request type R (the type the call was made with).
  template <StoreRequest R>
  std::optional<StoreResult<typename R::Reply>>& reply() {
    return *static_cast<std::optional<StoreResult<typename R::Reply>>*>(reply_);
  }

  // Worker side: done with the call. The caller may return at once, so the worker touches
  // nothing of it afterwards; the notification is sent under the lock for that reason.
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    ready_.store(true, std::memory_order_release);
    cv_.notify_one();
  }
  // Caller side: polls for `spin` (0: not at all), then sleeps until finish().
  void wait(std::chrono::nanoseconds spin) {
    if (spin.count() > 0) {
      const auto deadline = std::chrono::steady_clock::now() + spin;
      for (unsigned n = 1; !ready_.load(std::memory_order_acquire); ++n) {
        if (n % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  Request& request_;
  void* reply_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // Guarded by mu_
  // done_, readable without the lock while spinning
  std::atomic<bool> ready_{false};
};

// The worker's hold on one call. Dropping it finishes the call, answered or not, so a caller
// never waits on a worker that has ended.
class CallHandle {
 public:
  CallHandle() = default;
  explicit CallHandle(PendingCall* call) : call_(call) {}
  CallHandle(CallHandle&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
  CallHandle& operator=(CallHandle&& other) noexcept {
    if (this != &other) {
      finish();
      call_ = std::exchange(other.call_, nullptr);
    }
    return *this;
  }
  ~CallHandle() { finish(); }

  PendingCall* operator->() const { return call_; }
  explicit operator bool() const { return call_ != nullptr; }
  void finish() {
    if (call_ != nullptr) std::exchange(call_, nullptr)->finish();
  }

 private:
  PendingCall* call_ = nullptr;
};

using RequestChannel = Channel<CallHandle>;

// Shared by every copy of a Datastore. Dropping the last copy closes the channel, which makes
// the worker commit and end, and waits for the thread.
struct WorkerLink {
  WorkerLink(std::shared_ptr<RequestChannel> c, std::chrono::nanoseconds s)
      : channel(std::move(c)), spin(s) {}
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;
  ~WorkerLink() {
    channel->close();
    if (thread.joinable()) thread.join();
  }

  // Constant after construction
  const std::shared_ptr<RequestChannel> channel;
  const std::chrono::nanoseconds spin;  // how long a caller polls for its reply
  std::jthread thread;                  // last: ends before the channel goes
};

}  // namespace qx::datastore::detail

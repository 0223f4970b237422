// The plumbing between Datastore handles and their worker: one call in flight (request and
// reply storage in the caller's frame, so a call allocates nothing of its own), the worker's
// handle on it, the request channel, a reader's desk (where its callers serve reads on their
// own threads), and the shared link that owns the worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/published_longest.h"
#include "datastore/request.h"
#include "platform/channel.h"
#include "platform/mutex.h"
#include "platform/spin_wait.h"

namespace qx::datastore::detail {

// One call: the caller builds it on its stack, sends a handle to the worker and waits until
// the worker has finished with it; the worker fills the reply (or not, when it ends first).
class PendingCall {
 public:
  PendingCall(Request& request, void* reply)
      : request_(request), reply_(reply), sent_at_(std::chrono::steady_clock::now()) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  Request& request() { return request_; }
  // When the caller made the call (just before sending it).
  std::chrono::steady_clock::time_point sent_at() const { return sent_at_; }
  // The caller's reply storage for its request type R (the type the call was made with).
  template <StoreRequest R>
  std::optional<StoreResult<typename R::Reply>>& reply() {
    return *static_cast<std::optional<StoreResult<typename R::Reply>>*>(reply_);
  }

  // Worker side: done with the call. The caller may return at once, so the worker touches
  // nothing of it afterwards: a caller still polling sees the state and needs no wake-up; one
  // that went to sleep is woken under the lock, which it takes again before it returns.
  void finish() {
    if (state_.exchange(kDone, std::memory_order_acq_rel) != kSleeping) return;
    MutexLock lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Caller side: polls for `spin` (0: not at all; it yields the processor every few
  // microseconds), then sleeps until finish().
  void wait(std::chrono::nanoseconds spin) {
    if (platform::spin_until([&] { return state_.load(std::memory_order_acquire) == kDone; },
                             spin)) {
      return;
    }
    MutexLock lock(mu_);
    int expected = kPending;
    // Already done: the worker saw no sleeper and will not touch the lock.
    if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return;
    cv_.wait(mu_, [&]() QX_REQUIRES(mu_) { return woken_; });
  }

 private:
  Request& request_;
  void* reply_;
  const std::chrono::steady_clock::time_point sent_at_;
  static constexpr int kPending = 0;
  static constexpr int kSleeping = 1;  // the caller waits on cv_
  static constexpr int kDone = 2;
  std::atomic<int> state_{kPending};
  Mutex mu_;
  CondVar cv_;
  bool woken_ QX_GUARDED_BY(mu_) = false;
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
  PendingCall& operator*() const { return *call_; }
  explicit operator bool() const { return call_ != nullptr; }
  void finish() {
    if (call_ != nullptr) std::exchange(call_, nullptr)->finish();
  }

 private:
  PendingCall* call_ = nullptr;
};

using RequestChannel = Channel<CallHandle>;

// The reads a reader's caller may serve on its own thread. The rest go to the worker: the
// writes (which a reader refuses), Close (which ends it), and the exports, which hold the reader
// for as long as they write their file and are made from a thread of their own anyway.
inline bool served_by_caller(const Request& request) {
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        return std::is_same_v<R, request::GetBucket> || std::is_same_v<R, request::GetBuckets> ||
               std::is_same_v<R, request::GetEvent> || std::is_same_v<R, request::GetEventJson> ||
               std::is_same_v<R, request::GetEvents> || std::is_same_v<R, request::GetEventsJson> ||
               std::is_same_v<R, request::GetEventCount> ||
               std::is_same_v<R, request::GetKeyValues> || std::is_same_v<R, request::GetKeyValue>;
      },
      request);
}

// A reader's worker as its callers see it at its desk.
class CallerServing {
 public:
  // Serves the call's request (from a caller, a read that served_by_caller allows) into its
  // reply, in a transaction of its own, on the calling thread; false, with the call untouched,
  // when no transaction could begin. The desk's lock is held.
  virtual bool serve_read(PendingCall& call) = 0;

 protected:
  ~CallerServing() = default;
};

// Where a reader's requests are served. Whoever serves one, its worker or a caller on its own
// thread, holds `mu` meanwhile, so that the connection and the worker's caches are used by one
// thread at a time. A caller that finds the desk free serves its read there: no hand-over to
// the worker's thread and back, and no thread woken or kept polling for it.
struct ReaderDesk {
  Mutex mu;
  // Set while the worker serves requests.
  CallerServing* worker QX_GUARDED_BY(mu) = nullptr;

  // Serves the call on this thread when the worker is serving requests and nothing is being
  // served; false otherwise (the call untouched, for the worker).
  bool try_serve(PendingCall& call) {
    if (!mu.try_lock()) return false;
    const bool served = worker != nullptr && worker->serve_read(call);
    mu.unlock();
    return served;
  }
};

// Shared by every copy of a Datastore. Dropping the last copy closes the channel, which makes
// the worker commit and end, and waits for the thread.
struct WorkerLink {
  WorkerLink(std::shared_ptr<RequestChannel> c, std::chrono::nanoseconds s,
             std::chrono::nanoseconds woken, std::shared_ptr<PublishedLongest> p,
             std::string writer_path, std::shared_ptr<ReaderDesk> d)
      : channel(std::move(c)),
        spin(s),
        woken_spin(woken),
        published(std::move(p)),
        path(std::move(writer_path)),
        desk(std::move(d)) {}
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;
  ~WorkerLink() {
    channel->close();
    if (thread.joinable()) thread.join();
  }

  // Constant after construction
  const std::shared_ptr<RequestChannel> channel;
  const std::chrono::nanoseconds spin;  // how long a caller polls for its reply
  // How long it polls when it had to wake the worker. A worker that polls between requests
  // sleeps only at a slow pace, and answers after its wake-up, which polling would spend in vain:
  // 0. One that never polls sleeps before every request: `spin`, which most replies still come
  // within, so that the caller is not woken as well.
  const std::chrono::nanoseconds woken_spin;
  // A writer's: the bounds it publishes, and its file, for the readers it opens beside it.
  const std::shared_ptr<PublishedLongest> published;
  const std::string path;
  // A reader's; null for the other workers, which serve every request on their own thread.
  const std::shared_ptr<ReaderDesk> desk;
  std::jthread thread;  // last: ends before the channel goes
};

}  // namespace qx::datastore::detail

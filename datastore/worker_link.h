// The plumbing between Datastore handles and their worker: the request channel, the one-shot
// reply slot that travels with each request, and the shared link that owns the worker thread.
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
#include "datastore/request.h"
#include "platform/channel.h"

namespace qx::datastore::detail {

// How long each side polls before it sleeps: a worker after a reply (the same caller's next
// request often follows within microseconds) and a caller after its request (most requests are
// served within that time). Sleeping and waking a thread costs tens of microseconds.
inline constexpr std::chrono::microseconds kRequestSpin{50};
inline constexpr std::chrono::microseconds kReplySpin{100};

// The one reply of one call: a slot that the worker fills once (or closes unfilled) and the
// caller waits on, polling for kReplySpin before it sleeps. One allocation per call, where a
// general channel would need several.
class ReplySlot {
 public:
  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // The first reply is kept; later ones are dropped.
  void put(StoreResult<Response> reply) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      value_.emplace(std::move(reply));
      done_ = true;
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }
  // No reply will come.
  void close() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }
  // The reply, or nothing when the slot was closed unfilled.
  std::optional<StoreResult<Response>> take() {
    const auto deadline = std::chrono::steady_clock::now() + kReplySpin;
    for (unsigned n = 1; !ready_.load(std::memory_order_acquire); ++n) {
      if (n % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_
  std::optional<StoreResult<Response>> value_;
  bool done_ = false;
  // done_, readable without the lock
  std::atomic<bool> ready_{false};
};

// The worker's end of one call's reply slot. Dropping it unanswered closes the slot, so the
// waiting caller learns that the worker died.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { finish(); }

  // Sends the reply; a caller that has gone away is no error (the reply is dropped).
  void send(StoreResult<Response> reply) {
    if (!slot_) return;
    slot_->put(std::move(reply));
    slot_.reset();
  }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  void finish() {
    if (slot_) slot_->close();
    slot_.reset();
  }

  std::shared_ptr<ReplySlot> slot_;
};

struct Envelope {
  Request request;
  ReplySender reply;
};

using RequestChannel = Channel<Envelope>;

// Shared by every copy of a Datastore. Dropping the last copy closes the channel, which makes
// the worker commit and end, and waits for the thread.
struct WorkerLink {
  explicit WorkerLink(std::shared_ptr<RequestChannel> c) : channel(std::move(c)) {}
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;
  ~WorkerLink() {
    channel->close();
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<RequestChannel> channel;
  std::jthread thread;  // last: ends before the channel goes
};

}  // namespace qx::datastore::detail

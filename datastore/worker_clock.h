// WorkerClock: the monotonic clock a store worker reads for its transaction age, injectable so
// that tests can move time without sleeping. Implementations must be thread-safe.
#pragma once

#include <chrono>
#include <memory>

namespace qx::datastore {

class WorkerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~WorkerClock() = default;
  virtual TimePoint now() const = 0;
  // The longest real time the worker waits on its channel before it reads now() again. A clock
  // that moves with real time returns Duration::max(); one moved by hand returns a short slice.
  virtual Duration wait_slice() const { return Duration::max(); }
};

// std::chrono::steady_clock.
class SteadyWorkerClock final : public WorkerClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// The clock every worker uses unless its start settings name another.
std::shared_ptr<const WorkerClock> steady_worker_clock();

}  // namespace qx::datastore

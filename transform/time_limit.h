// TimeLimit: the deadline of a long computation (one query run), tested as the work goes. The
// long transforms call expired() once per unit of work (a rule tried on an event, a search);
// the clock is read every kStride calls only, and once the deadline has passed every later
// call answers true. Not thread-safe: one per run.
#pragma once

#include <chrono>
#include <optional>

namespace qx::transform {

class TimeLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kStride = 16;

  TimeLimit() = default;  // never expires
  explicit TimeLimit(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  bool expired() {
    if (!deadline_) return false;
    if (passed_) return true;
    if (++calls_ % kStride != 0) return false;
    passed_ = Clock::now() >= *deadline_;
    return passed_;
  }

 private:
  std::optional<Clock::time_point> deadline_;
  unsigned calls_ = 0;
  bool passed_ = false;
};

// The result of a long transform that gave up because its time limit passed.
struct TimeLimitPassed {};

}  // namespace qx::transform

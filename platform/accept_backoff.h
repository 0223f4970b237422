// AcceptBackoff: the pace of an accept loop while accepting fails (out of descriptors, out of
// memory). Such a failure comes back at once as long as a connection waits in the backlog, so
// the loop pauses before it tries again: 50 ms, doubling up to 1 s while the failures last, and
// 50 ms again after an accept succeeds. Of the failures, at most one a second is to be logged.
// One per accept loop; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qx::platform {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{50};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  static constexpr std::chrono::seconds kLogInterval{1};

  struct Failure {
    std::chrono::milliseconds pause;  // before the next accept
    bool log = false;                 // whether this failure is to be logged
    uint64_t unlogged = 0;            // when logged: the failures left out since the last one
  };

  // An accept failed at `now`.
  Failure failed(Clock::time_point now);
  // An accept succeeded: the next failure pauses kFirstPause again.
  void succeeded() { pause_ = kFirstPause; }

 private:
  std::chrono::milliseconds pause_ = kFirstPause;
  std::optional<Clock::time_point> logged_at_;
  uint64_t unlogged_ = 0;
};

}  // namespace qx::platform

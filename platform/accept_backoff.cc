/*
 * Works out how long to pause after a failed accept and whether to log it.
 */
#include "platform/accept_backoff.h"

#include <algorithm>

namespace qx::platform {

AcceptBackoff::Failure AcceptBackoff::failed(Clock::time_point now) {
  // Taken before the doubling, so successive failures pause 50, 100, 200, 400, 800 and then 1000
  // ms.
  Failure failure{pause_};
  pause_ = std::min(pause_ * 2, kLongestPause);
  if (logged_at_ && now - *logged_at_ < kLogInterval) {
    ++unlogged_;
    return failure;
  }
  failure.log = true;
  failure.unlogged = unlogged_;
  unlogged_ = 0;
  logged_at_ = now;
  return failure;
}

}  // namespace qx::platform

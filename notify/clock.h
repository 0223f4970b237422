// The current UTC time as the notifier's records carry it.
#pragma once

#include <chrono>

#include "models/instant.h"

namespace qx::notify {

inline models::Instant utc_now() {
  return models::Instant::from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
}

}  // namespace qx::notify

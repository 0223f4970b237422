/*
 * Decides whether a new heartbeat extends the last event and builds the merged event if so. The
 * checks run in order, data first, then the heartbeat's start against both edges of the allowed
 * window, then the resulting duration, and the first that fails returns nothing. Neither input is
 * changed.
 */
#include "transform/heartbeat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/log.h"

namespace qx::transform {
namespace {

constexpr std::string_view kHeartbeatTarget = "qx_transform::heartbeat";

// Seconds to whole nanoseconds, halves away from zero; NaN is 0 and the 64-bit bounds saturate.
models::Span pulse_from_seconds(double seconds) {
  if (std::isnan(seconds)) return models::Span::zero();
  const double nanos = std::round(seconds * 1e9);
  // 2^63 is exact as a double while INT64_MAX is not; both bounds are tested before the cast,
  // which is undefined for values out of range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (nanos >= kTwo63) return models::Span::from_nanos(INT64_MAX);
  if (nanos <= -kTwo63) return models::Span::from_nanos(INT64_MIN);
  return models::Span::from_nanos(static_cast<int64_t>(nanos));
}

}  // namespace

std::optional<models::Event> heartbeat(const models::Event& last_event,
                                       const models::Event& heartbeat, double pulsetime) {
  if (!models::json_equal(last_event.data, heartbeat.data)) {
    log::debug(kHeartbeatTarget, "Can't merge, data is different");
    return std::nullopt;
  }
  const models::Instant last_end = last_event.endtime();
  // An event starting at 10 s and lasting 5 s with a pulsetime of 2 gives 17 s; a heartbeat at
  // exactly 17 s still merges.
  const models::Instant window_end = last_end + pulse_from_seconds(pulsetime);  // saturating
  if (heartbeat.timestamp < last_event.timestamp) {
    log::debug(kHeartbeatTarget, "Can't merge, last event timestamp is after heartbeat timestamp");
    return std::nullopt;
  }
  if (heartbeat.timestamp > window_end) {
    log::debug(kHeartbeatTarget, "Can't merge, heartbeat timestamp is after last event endtime");
    return std::nullopt;
  }
  const models::Instant start = std::min(last_event.timestamp, heartbeat.timestamp);
  // The maximum keeps a heartbeat that ends inside the last event from shortening it.
  const models::Instant end = std::max(last_end, heartbeat.endtime());
  const models::Span duration = end - start;
  if (duration.is_negative()) {
    log::debug(kHeartbeatTarget,
               "Merging heartbeats would result in a negative duration, refusing to merge!");
    return std::nullopt;
  }
  models::Event merged;
  merged.timestamp = start;
  merged.duration = duration;
  merged.data = last_event.data;
  return merged;
}

}  // namespace qx::transform

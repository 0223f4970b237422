// Heartbeat merge: whether a watcher's repeated report can be folded into the bucket's last
// event, and the merged event when it can. A pure function; any thread may call it.
#pragma once

#include <optional>

#include "models/event.h"

namespace qx::transform {

// The merged event (no id, the earlier start, the later end, the last event's data), or nothing
// when the two cannot be merged: different data (kind-strict), a heartbeat before the last
// event, a heartbeat after last end + `pulsetime` seconds, or a negative merged duration.
// `pulsetime` is rounded to whole nanoseconds (halves away from zero), NaN counting as 0 and
// values beyond the 64-bit nanosecond range saturating. Each refusal logs its reason at debug
// level under "qx_transform::heartbeat".
std::optional<models::Event> heartbeat(const models::Event& last_event,
                                       const models::Event& heartbeat, double pulsetime);

}  // namespace qx::transform

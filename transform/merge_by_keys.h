// Merge of events by the values of some data keys. A pure function; any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "models/event.h"

namespace qx::transform {

// One event per distinct combination of the values under `keys`, in order of first appearance:
// no id, the timestamp and whole data of the group's first event, the sum of the group's
// durations (saturating). Events lacking one of the keys are dropped; no keys gives nothing.
std::vector<models::Event> merge_events_by_keys(std::vector<models::Event> events,
                                                const std::vector<std::string>& keys);

}  // namespace qx::transform

// Chunking: joins runs of consecutive events with equal values under one data key. A pure
// function; any thread may call it.
#pragma once

#include <string_view>
#include <vector>

#include "models/event.h"

namespace qx::transform {

// The events in input order, each run of consecutive events with equal values (kind-strict)
// under `key` joined into its first event with the run's durations summed (saturating).
// Events lacking the key are dropped and do not end a run.
std::vector<models::Event> chunk_events_by_key(std::vector<models::Event> events,
                                               std::string_view key);

}  // namespace qx::transform

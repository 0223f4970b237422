// Stable sorts of event lists. Pure functions; any thread may call them.
#pragma once

#include <vector>

#include "models/event.h"

namespace qx::transform {

// The same events, earliest timestamp first; equal timestamps keep their input order.
std::vector<models::Event> sort_by_timestamp(std::vector<models::Event> events);

// The same events, longest duration first; equal durations keep their input order.
std::vector<models::Event> sort_by_duration(std::vector<models::Event> events);

}  // namespace qx::transform

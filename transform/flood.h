// Flood: closes the small gaps and overlaps between neighbouring events of a list. A pure
// function; any thread may call it.
#pragma once

#include <vector>

#include "models/event.h"
#include "models/span.h"

namespace qx::transform {

// The events in time order with every gap of at most `pulsetime` closed: neighbours with equal
// data are merged, others meet at the gap's midpoint; overlapping neighbours with equal data are
// merged whatever the overlap; events left with no positive duration are dropped. Ids and data
// are kept. Logs at most one warning of each kind per call under "qx_transform::flood".
std::vector<models::Event> flood(std::vector<models::Event> events, models::Span pulsetime);

}  // namespace qx::transform

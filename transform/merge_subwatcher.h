// Merge of sub-watcher fields: copies chosen data fields of a second list of events into the
// base events where their periods overlap, cutting the base events where the sub events start
// and end. A pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/event.h"
#include "platform/result.h"
#include "transform/transform_error.h"

namespace qx::transform {

// The base events in their input order, each replaced by the pieces that tile it, every piece
// with the base event's id and its data enriched from the latest-starting sub event covering
// it. `conflict` is "base_wins" (a field already in the base data stays) or "sub_wins"; any
// other text fails with kInvalidArgument "conflict must be 'base_wins' or 'sub_wins', got \"…\"".
Result<std::vector<models::Event>, TransformError> merge_subwatcher_fields(
    std::vector<models::Event> base, std::vector<models::Event> subs,
    const std::vector<std::string>& fields, std::string_view conflict);

}  // namespace qx::transform

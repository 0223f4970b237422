// The reader beside the store's writer sees only what the writer has committed. Before a read
// there, the writer commits the answered writes that the read could miss.
#pragma once

#include <vector>

#include "datastore/error.h"
#include "server/endpoints/query_cache.h"
#include "server/state.h"

namespace qx::server::endpoints {

// Has the writer commit when a write still pending overlaps one of the ranges (every write
// since the last such commit, once the pending list overflowed); the commits are ordered
// by the state's flush lock. The error is the failed commit's: the writes it held are lost.
datastore::StoreResult<void> commit_for_reader(ServerState& state,
                                               const std::vector<TimeRange>& ranges);

}  // namespace qx::server::endpoints

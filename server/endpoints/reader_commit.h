// The readers beside the store's writer see only what the writer has committed. Before a read
// there, the writer commits the answered writes that the read could miss.
#pragma once

#include <string_view>
#include <vector>

#include "datastore/error.h"
#include "server/endpoints/query_cache.h"
#include "server/http_error.h"
#include "server/state.h"

namespace qx::server::endpoints {

// The one range that overlaps every write: a read whose time is not known beforehand.
std::vector<TimeRange> all_time();

// Has the writer commit when a write still pending overlaps one of the ranges (every write
// since the last such commit, once the pending list overflowed); the commits are ordered
// by the state's flush lock. The error is the failed commit's: the writes it held are lost.
datastore::StoreResult<void> commit_for_reader(ServerState& state,
                                               const std::vector<TimeRange>& ranges);

// Has the writer commit the answered writes that overlap the ranges, when there are readers,
// so that every reader sees them. A failed commit is logged under `target` ("Failed to flush
// writes before `what`") and answered 500 with its message: the read would lack writes that
// were answered.
Result<void, HttpErrorJson> commit_before_read(ServerState& state,
                                               const std::vector<TimeRange>& ranges,
                                               std::string_view target, std::string_view what);

// The store that a read of these ranges goes to: the least busy reader, after
// commit_before_read; the writer when there are no readers.
Result<ReaderPool::Lease, HttpErrorJson> store_for_read(ServerState& state,
                                                        const std::vector<TimeRange>& ranges,
                                                        std::string_view target,
                                                        std::string_view what);

}  // namespace qx::server::endpoints

#include "server/endpoints/reader_commit.h"

#include "datastore/request.h"
#include "platform/mutex.h"

namespace qx::server::endpoints {

datastore::StoreResult<void> commit_for_reader(ServerState& state,
                                               const std::vector<TimeRange>& ranges) {
  MutexLock lock(state.flush_lock);
  auto seq = state.result_cache->needs_flush(ranges);
  if (!seq) return {};
  if (auto done = state.datastore.call(datastore::request::ForceCommit{}); !done) return done;
  state.result_cache->mark_flushed(*seq);
  return {};
}

}  // namespace qx::server::endpoints

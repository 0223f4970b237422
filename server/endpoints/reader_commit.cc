/*
 * Picks the store for a read and first commits pending writes the read could miss. store_for_read
 * goes through commit_before_read to commit_for_reader, which puts one ForceCommit between the
 * cache's needs_flush and mark_flushed.
 */
#include "server/endpoints/reader_commit.h"

#include "datastore/request.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace qx::server::endpoints {

std::vector<TimeRange> all_time() { return {{models::Instant::min(), models::Instant::max()}}; }

datastore::StoreResult<void> commit_for_reader(ServerState& state,
                                               const std::vector<TimeRange>& ranges) {
  // Held over check, commit and mark, so a second request waits here and then finds the writes it
  // needed already marked.
  MutexLock lock(state.flush_lock);
  auto seq = state.result_cache->needs_flush(ranges);
  if (!seq) return {};
  // A failure returns before mark_flushed: the writes stay pending, and insert keeps refusing
  // results that overlap them.
  if (auto done = state.datastore.call(datastore::request::ForceCommit{}); !done) return done;
  state.result_cache->mark_flushed(*seq);
  return {};
}

Result<void, HttpErrorJson> commit_before_read(ServerState& state,
                                               const std::vector<TimeRange>& ranges,
                                               std::string_view target, std::string_view what) {
  if (state.readers.empty()) return {};
  if (auto done = commit_for_reader(state, ranges); !done) {
    log::warn(target, "Failed to flush writes before {}: {}", what, done.error().debug());
    return Err(HttpErrorJson(500, std::move(done.error().text)));
  }
  return {};
}

Result<ReaderPool::Lease, HttpErrorJson> store_for_read(ServerState& state,
                                                        const std::vector<TimeRange>& ranges,
                                                        std::string_view target,
                                                        std::string_view what) {
  if (auto done = commit_before_read(state, ranges, target, what); !done) {
    return Err(std::move(done.error()));
  }
  // Without readers the lease wraps the writer's own store, and commit_before_read has done
  // nothing.
  if (state.readers.empty()) return ReaderPool::Lease(state.datastore);
  return state.readers.take();
}

}  // namespace qx::server::endpoints

// The store worker: the one thread that owns a store's SQLite connection, its StoreInstance,
// its privacy rules and its LastEventCache. It opens and prepares the database, then serves
// the requests of its channel one at a time inside a long-lived transaction, committing when a
// request forces it, after a request once the transaction is more than 15 s old or holds more
// than 100 uncommitted events, and when an idle transaction with writes passes 15 s. Once a
// commit has failed, every write is committed before its reply until a commit succeeds again
// with room on the disk. A reader (OpenMode::kReader) serves each request in a transaction of
// its own instead, and lets a caller that finds it idle serve a read on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "datastore/internal/access.h"
#include "datastore/internal/published_longest.h"
#include "datastore/internal/worker_link.h"
#include "datastore/start_settings.h"

namespace qx::datastore {

inline constexpr std::chrono::seconds kBusyTimeout{5};
inline constexpr std::chrono::seconds kBeginRetryPause{1};
inline constexpr std::chrono::seconds kTransactionAgeLimit{15};
inline constexpr uint64_t kUncommittedEventLimit = 100;
inline constexpr std::string_view kStopwatchBucketType = "general.stopwatch";
// After a failed commit, batching resumes only once the database's file system has this much
// free: on a full disk a single write's commit can succeed in the write-ahead log's space that
// the failed batch left behind, while the next batch would fail (and lose its writes) again.
inline constexpr uint64_t kBatchingRoom = uint64_t{8} << 20;

// The thread body. Returns when the worker has ended (Close served, every handle gone, or the
// store could not be opened); requests still queued then fail with the receive error.
// `published`: a writer's bounds for its readers, or those a reader beside it reads; may be
// null. `desk`: a reader's, where its callers may serve reads while it waits; null otherwise.
void store_worker(StartSettings settings, std::shared_ptr<detail::RequestChannel> channel,
                  std::shared_ptr<PublishedLongest> published,
                  std::shared_ptr<detail::ReaderDesk> desk);

}  // namespace qx::datastore

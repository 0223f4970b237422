// The store worker: the one thread that owns a store's SQLite connection, its StoreInstance,
// its privacy rules and its LastEventCache. It opens and prepares the database, then serves
// the requests of its channel one at a time inside a long-lived transaction, committing when a
// request forces it, after a request once the transaction is more than 15 s old or holds more
// than 100 uncommitted events, and when an idle transaction with writes passes 15 s.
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

// The thread body. Returns when the worker has ended (Close served, every handle gone, or the
// store could not be opened); requests still queued then fail with the receive error.
// `published`: a writer's bounds for its readers, or those a reader beside it reads; may be
// null.
void store_worker(StartSettings settings, std::shared_ptr<detail::RequestChannel> channel,
                  std::shared_ptr<PublishedLongest> published);

}  // namespace qx::datastore

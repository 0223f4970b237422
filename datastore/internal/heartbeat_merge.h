// The heartbeat path of the store: fold a heartbeat into the bucket's last event when the
// heartbeat transform can merge them, else store it as a new event. Run on the store worker's
// thread; the LastEventCache belongs to the worker.
#pragma once

#include <string_view>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/last_event_cache.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/store_instance.h"
#include "models/event.h"

namespace qx::datastore {

// The resulting event, always with a row id: the merged last event (its id) or the stored
// heartbeat (a new id). On any failure the bucket's cache entry is left absent.
StoreResult<models::Event> merge_heartbeat(StoreInstance& instance, sqlite::Connection& connection,
                                           std::string_view bucket_id, models::Event heartbeat,
                                           double pulsetime, LastEventCache& cache);

}  // namespace qx::datastore

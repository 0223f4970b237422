// The query route POST /api/0/query: runs the query code once per period, against the reader
// store when there is one (after flushing the writes it would miss; a flush that fails answers
// 500 with the store's message), within the request's time budget, and answers the JSON array
// of the per-period results. Results of periods that ended long enough ago are served from and
// stored in the query cache.
#pragma once

#include <string_view>

#include "datastore/datastore.h"
#include "models/time_interval.h"
#include "platform/result.h"
#include "query/interpreter.h"
#include "query/query_error.h"
#include "server/endpoints/query_cache.h"
#include "server/http/route.h"
#include "server/http_error.h"

namespace qx::server::endpoints {

inline constexpr std::string_view kQueryTarget = "qx_server::endpoints::query";

http::Outcome query(http::Context& ctx);

// The status of a query error: 503 for an exceeded time budget, 500 for a store failure of a
// bucket function, 400 for every other kind.
int query_error_status(query::QueryError::Kind kind);

// The JSON text of the code's result for one period, or its error: the status of
// query_error_status with QueryError::to_string, or 500 for a result without a JSON form.
Result<SharedText, HttpErrorJson> query_timeperiod(std::string_view code,
                                                   const datastore::Datastore& store,
                                                   query::Deadline deadline,
                                                   const models::TimeInterval& period);

}  // namespace qx::server::endpoints

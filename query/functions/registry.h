// The built-in function registry: fills a run's environment with the 23 built-ins, and reads
// the period being queried from TIMEINTERVAL for the bodies that need it.
#pragma once

#include "models/time_interval.h"
#include "platform/result.h"
#include "query/data_type.h"
#include "query/query_error.h"

namespace qx::query {

// Binds the 23 built-ins under their names (print, query_bucket, … union_no_overlap),
// replacing any value bound there.
void fill_env(VarEnv& env);

// The interval that TIMEINTERVAL holds. Errors (TimeIntervalError): "TIMEINTERVAL not defined!",
// "TIMEINTERVAL is not of type string!", "Failed to parse TIMEINTERVAL: {}" (the variable's
// text).
Result<models::TimeInterval, QueryError> get_timeinterval(const VarEnv& env);

}  // namespace qx::query

// run_query: the single entry into the query language. Parses the text and runs it for one time
// period against a store, within an optional deadline. Runs on the caller's thread; calls share
// nothing but the store handle.
#pragma once

#include <cstddef>
#include <string_view>

#include "datastore/datastore.h"
#include "models/time_interval.h"
#include "query/data_type.h"
#include "query/interpreter.h"

namespace qx::query {

// The query's result value. Errors: ParsingError (the SyntaxError's text form, also logged as a
// warning under "qx_query"), out_of_memory() when an allocation fails, or whatever the run
// gives (interpret_program).
QueryResult run_query(std::string_view text, const models::TimeInterval& interval,
                      const datastore::Datastore& store, Deadline deadline,
                      std::size_t memory_budget = kMemoryBudget);

}  // namespace qx::query

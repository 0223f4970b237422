// The query interpreter: runs one parsed program for one time period in a fresh environment,
// testing an optional deadline between statements. Runs on the caller's thread; the store
// handle is only passed through to the built-ins.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "models/time_interval.h"
#include "query/ast.h"
#include "query/data_type.h"

namespace qx::datastore {
class Datastore;
}

namespace qx::query {

// An instant of the monotonic clock after which no further statement starts, and at which the
// long built-ins stop.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The memory a run may use for its values, in bytes (DataType::footprint), counted twice
// over: all that it copies out of variables over the whole run ("Cannot read variable {}: the
// query copies more than {} bytes of values"), and all that it holds at once, in variables and
// in the results of built-ins within a statement ("Cannot keep the result of {}: the query holds
// more than {} bytes of values"). Both are InvalidType. So that a short query cannot exhaust the
// memory of the process.
inline constexpr std::size_t kMemoryBudget = std::size_t{1} << 30;

// Runs `program` (consumed) with TIMEINTERVAL bound to the interval's text and the built-ins
// registered; the result is the final value of RETURN. Errors: EmptyQuery when RETURN was
// never set, TimeBudgetExceeded when the deadline has passed before a statement or inside a
// long built-in, the memory budget's errors, InvalidType "Cannot finish the query: the process
// ran out of memory" when an allocation fails, or the first error of a statement.
QueryResult interpret_program(Program program, const models::TimeInterval& interval,
                              const datastore::Datastore& store, Deadline deadline,
                              std::size_t memory_budget = kMemoryBudget);

// Evaluates one node (consumed: literals and children are moved out) against `env`.
QueryResult interpret_expr(VarEnv& env, const datastore::Datastore& store, Expr& node,
                           Deadline deadline);

// InvalidType "Cannot finish the query: the process ran out of memory".
QueryError out_of_memory();

// TimeBudgetExceeded "query stopped {where}: time budget exceeded (…)", where is "before
// statement 2 of 5", "inside categorize", ….
QueryError time_budget_exceeded(std::string_view where);

// The == operator: Bool, or InvalidType "Cannot compare values of different types {} and {}"
// for values of different kinds and for function values.
QueryResult values_equal(const DataType& a, const DataType& b);

}  // namespace qx::query

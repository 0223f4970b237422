// Last-use analysis of a program's top-level statements: finds the variable reads whose value
// may be moved out of the environment instead of copied, because nothing can read the variable
// afterwards. Moving such a value is invisible to the query and saves a deep copy of what are
// usually large event lists (events = flood(events);).
#pragma once

#include <unordered_set>
#include <vector>

#include "query/ast.h"

namespace qx::query {

// The `Var` nodes of `statements` (top level, not inside if blocks) that are the only read of
// their variable in their statement and are followed by no other read: the statement assigns
// the variable, or no later statement mentions it. TIMEINTERVAL (read by the built-ins) and
// RETURN (read when the program ends) are never among them.
std::unordered_set<const Expr*> movable_reads(const std::vector<Expr>& statements);

}  // namespace qx::query

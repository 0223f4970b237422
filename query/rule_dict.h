// Rule dicts: the classification rules that queries write as dicts ({"type": "regex",
// "regex": …}), read into transform rules, and the optional priority of a category rule.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/result.h"
#include "query/data_type.h"
#include "query/query_error.h"
#include "transform/rule.h"

namespace qx::query {

// A classification rule read from a rule dict. Errors: InvalidFunctionParameters with the
// rule-dict messages, RegexCompileError for a pattern the rule builder refuses.
Result<transform::Rule, QueryError> rule_from_dict(const DataType& value);

// The optional priority of a category rule dict ("priority", else "weight"). Errors:
// "priority/weight must be a finite integer", "priority/weight must be an integer".
Result<std::optional<std::int64_t>, QueryError> rule_priority(const DataType& value);

}  // namespace qx::query

#include <fmt/format.h>

#include "query/functions/qfunctions.h"
#include "query/interpreter.h"

namespace qx::query::qfunctions {

Result<void, QueryError> expect_arg_count(std::size_t count, std::size_t expected) {
  if (count == expected) return {};
  return Err(QueryError::invalid_params(
      fmt::format("Expected {} parameters in function, got {}", expected, count)));
}

DataType event_list(std::vector<models::Event> events) {
  DataType::List items;
  items.reserve(events.size());
  for (models::Event& event : events) items.push_back(DataType::event(std::move(event)));
  return DataType::list(std::move(items));
}

QueryResult event_list_within(Result<std::vector<models::Event>, transform::TimeLimitPassed> events,
                              std::string_view name) {
  if (events) return event_list(std::move(*events));
  return Err(time_budget_exceeded(fmt::format("inside {}", name)));
}

}  // namespace qx::query::qfunctions

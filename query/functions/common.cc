/*
 * Supplies what the built-ins share at both ends of a call: the argument count test on entry and,
 * on return, the wrapping of events, which are moved one by one into a list.
 */
#include <fmt/format.h>

#include "query/functions/qfunctions.h"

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

}  // namespace qx::query::qfunctions

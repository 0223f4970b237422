#include "datastore/refusals.h"

#include "datastore/internal/privacy_filter.h"

namespace qx::datastore {

bool is_foreign_event_id(const DatastoreError& error) {
  return error.kind == DatastoreError::Kind::kInternalError &&
         error.text.find(kForeignEventId) != std::string::npos;
}

std::optional<std::string> privacy_filters_problem(std::string_view json_text) {
  auto rules = parse_privacy_filters(json_text);
  if (!rules) return std::move(rules.error());
  return std::nullopt;
}

}  // namespace qx::datastore

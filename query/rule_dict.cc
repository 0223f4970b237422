/*
 * Reads rule settings out of dict values supplied by a query, checking each field's type before
 * using it. One function builds a transform rule, the other extracts an integer priority; they are
 * independent and neither looks at the other's fields. Both stop at the first problem, so the
 * order of the checks decides which error a dict with several mistakes reports. Other keys are
 * ignored.
 */
#include "query/rule_dict.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace qx::query {

Result<transform::Rule, QueryError> rule_from_dict(const DataType& value) {
  if (!value.is_dict()) {
    return Err(
        QueryError::invalid_params(fmt::format("Expected rule dict, got {}", value.debug_text())));
  }
  const DataType::Dict& dict = value.as_dict();
  auto type_it = dict.find("type");
  if (type_it == dict.end()) return Err(QueryError::invalid_params("rule does not have a type"));
  if (!type_it->second.is_string()) {
    return Err(QueryError::invalid_params("rule type is not a string"));
  }
  const std::string& type = type_it->second.as_string();
  // Returns before the regex fields are looked at, so a malformed one goes unnoticed in a rule of
  // this type.
  if (type == "none") return transform::Rule::none();
  if (type != "regex") {
    return Err(QueryError::invalid_params(fmt::format("Unknown rule type '{}'", type)));
  }

  auto regex_it = dict.find("regex");
  if (regex_it == dict.end()) {
    return Err(QueryError::invalid_params("regex rule is missing the 'regex' field"));
  }
  if (!regex_it->second.is_string()) {
    return Err(QueryError::invalid_params("the regex field of the regex rule is not a string"));
  }
  const std::string& pattern = regex_it->second.as_string();

  bool ignore_case = false;
  if (auto it = dict.find("ignore_case"); it != dict.end()) {
    if (!it->second.is_bool()) {
      return Err(
          QueryError::invalid_params("the ignore_case field of the regex rule is not a bool"));
    }
    ignore_case = it->second.as_bool();
  }

  // Stays empty when the field is absent, which the rule builder receives as distinct from a list
  // with no keys.
  std::optional<std::vector<std::string>> select_keys;
  if (auto it = dict.find("select_keys"); it != dict.end()) {
    if (!it->second.is_list()) {
      return Err(
          QueryError::invalid_params("the select_keys field of the regex rule is not a list"));
    }
    std::vector<std::string> keys;
    keys.reserve(it->second.as_list().size());
    for (const DataType& key : it->second.as_list()) {
      if (!key.is_string()) {
        return Err(QueryError::invalid_params(
            "the select_keys field of the regex rule must contain only strings"));
      }
      keys.push_back(key.as_string());
    }
    select_keys = std::move(keys);
  }

  auto rule = transform::Rule::from_regex(pattern, ignore_case, std::move(select_keys));
  if (!rule) {
    return Err(QueryError::regex_compile(
        fmt::format("Failed to compile regex string '{}': '{}", pattern, rule.error().debug())));
  }
  return std::move(*rule);
}

Result<std::optional<std::int64_t>, QueryError> rule_priority(const DataType& value) {
  // A value that is not a dict counts as having no priority here, not as an error.
  if (!value.is_dict() || value.as_dict().empty()) return std::optional<std::int64_t>();
  const DataType::Dict& dict = value.as_dict();
  auto it = dict.find("priority");
  // "weight" is consulted only when "priority" is absent; a "priority" of the wrong type is an
  // error even beside a valid "weight".
  if (it == dict.end()) it = dict.find("weight");
  if (it == dict.end()) return std::optional<std::int64_t>();
  if (!it->second.is_number()) {
    return Err(QueryError::invalid_params("priority/weight must be an integer"));
  }
  double number = it->second.as_number();
  if (!std::isfinite(number)) {
    return Err(QueryError::invalid_params("priority/weight must be a finite integer"));
  }
  std::int64_t converted;
  // Casting a double outside the int64 range is undefined, so both ends are clamped first. The
  // upper bound is 2^63, since INT64_MAX itself has no exact double.
  if (number >= 9223372036854775808.0) {
    converted = INT64_MAX;
  } else if (number <= -9223372036854775808.0) {
    converted = INT64_MIN;
  } else {
    converted = static_cast<std::int64_t>(number);
  }
  // Converting back exposes a lost fraction: 2.5 becomes 2, which differs, so it is refused. It
  // also refuses clamped values such as 1e19, while 2^63 passes as INT64_MAX because that rounds
  // up to 2^63 as a double.
  if (static_cast<double>(converted) != number) {
    return Err(QueryError::invalid_params("priority/weight must be an integer"));
  }
  return std::optional<std::int64_t>(converted);
}

}  // namespace qx::query

// Rule: a classification rule over an event's data, either one that never matches (the rule
// type "none") or a compiled pattern searched in the data's top-level string values. A value
// type; copies share the compiled pattern. Safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json_value.h"
#include "platform/result.h"
#include "transform/regex.h"

namespace qx::transform {

class Rule {
 public:
  struct RegexRule {
    std::shared_ptr<const Regex> pattern;                 // shared with regex_cache()
    std::optional<std::vector<std::string>> select_keys;  // never an empty list
    bool empty_pattern = false;  // the pattern text was empty: the rule never matches
  };

  // The rule that never matches.
  Rule() = default;
  static Rule none() { return Rule(); }

  // A pattern rule whose compiled form comes from regex_cache(); with `ignore_case` the
  // pattern is compiled as "(?i)" followed by it. Errors: an empty `select_keys` list
  // ("select_keys must not be empty" at offset 0) or the engine's compile error.
  static Result<Rule, RegexCompileError> from_regex(
      std::string_view pattern, bool ignore_case,
      std::optional<std::vector<std::string>> select_keys);

  bool is_none() const { return !regex_.has_value(); }
  // The pattern part; null for the none kind.
  const RegexRule* regex() const { return regex_ ? &*regex_ : nullptr; }

  // Whether the rule can match at all and reads every string value of the data (no
  // select_keys), so that the caller builds that list once per event.
  bool needs_all_values() const;

  // Whether the rule matches `data` (a JSON object). `all_values` are the data's top-level
  // string values in key order, checked once; it is read only when needs_all_values(). A
  // search that the engine gives up on counts as no match.
  bool matches(const models::Json& data, const std::vector<Subject>& all_values) const;

 private:
  explicit Rule(RegexRule regex) : regex_(std::move(regex)) {}

  std::optional<RegexRule> regex_;
};

// The top-level string values of `data` in key order, for Rule::matches. Borrows from data.
std::vector<Subject> string_values(const models::Json& data);

}  // namespace qx::transform

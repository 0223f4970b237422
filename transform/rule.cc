/*
 * Builds rules from pattern text and tests them against event data. from_regex takes the compiled
 * pattern from the shared cache, and needs_all_values tells whether matches will read the list
 * that string_values builds. The selected-keys path and the all-values path both test a string
 * through found.
 */
#include "transform/rule.h"

#include <string>

#include "transform/regex_cache.h"

namespace qx::transform {
namespace {

bool found(const Regex& pattern, const Subject& value) {
  auto hit = pattern.search(value);
  // A search the engine gave up on counts as no match; callers are told nothing.
  return hit.has_value() && *hit;
}

}  // namespace

Result<Rule, RegexCompileError> Rule::from_regex(
    std::string_view pattern, bool ignore_case,
    std::optional<std::vector<std::string>> select_keys) {
  if (select_keys && select_keys->empty()) {
    return Err(RegexCompileError{"select_keys must not be empty", 0});
  }
  // The prefix is part of the cache key, so "(?i)abc" and "abc" are separate entries.
  std::string final_text = ignore_case ? "(?i)" + std::string(pattern) : std::string(pattern);
  auto compiled = regex_cache().get_or_compile(final_text);
  if (!compiled) return Err(std::move(compiled.error()));
  // Emptiness is taken from the original text, since "(?i)" alone is not empty. Without this mark
  // an empty pattern would match every string.
  return Rule(RegexRule{std::move(*compiled), std::move(select_keys), pattern.empty()});
}

bool Rule::needs_all_values() const {
  return regex_ && !regex_->empty_pattern && !regex_->select_keys;
}

bool Rule::matches(const models::Json& data, const std::vector<Subject>& all_values) const {
  if (!regex_ || regex_->empty_pattern) return false;
  const Regex& pattern = *regex_->pattern;
  if (regex_->select_keys) {
    if (!data.is_object()) return false;
    for (const std::string& key : *regex_->select_keys) {
      auto it = data.find(key);
      // Missing keys and non-string values are passed over, and the remaining keys are still
      // tried.
      if (it == data.end() || !it->is_string()) continue;
      if (found(pattern, Subject(it->get_ref<const std::string&>()))) return true;
    }
    return false;
  }
  for (const Subject& value : all_values) {
    if (found(pattern, value)) return true;
  }
  return false;
}

std::vector<Subject> string_values(const models::Json& data) {
  std::vector<Subject> values;
  if (!data.is_object()) return values;
  for (const auto& [key, value] : data.items()) {
    if (value.is_string()) values.emplace_back(value.get_ref<const std::string&>());
  }
  return values;
}

}  // namespace qx::transform

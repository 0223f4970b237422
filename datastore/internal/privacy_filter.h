// Privacy filters: the rules of the setting "settings.privacy_filters" that drop arriving
// events or redact one string of their data, with their reading, validation and application.
// Rules belong to a store worker's thread; a rule compiles its pattern on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"
#include "models/event.h"
#include "platform/result.h"

namespace re2 {
class RE2;
}

namespace qx::datastore {

inline constexpr std::string_view kPrivacyFiltersKey = "settings.privacy_filters";

enum class PrivacyAction { kDrop, kRedact };

struct PrivacyFilterRule {
  bool enabled = false;
  std::optional<std::string> bucket_prefix;  // none: every bucket
  std::optional<std::string> field;          // dotted path into the data
  std::string pattern;
  PrivacyAction action = PrivacyAction::kDrop;
  std::optional<std::string> replacement;

  // The search, compiling the pattern on the first call; a pattern that does not compile never
  // matches.
  bool matches(std::string_view text) const;

 private:
  // Shared by copies of the rule (the worker's rule snapshot), set once.
  mutable std::shared_ptr<const re2::RE2> compiled_pattern_;
  mutable bool compile_tried_ = false;
};

using PrivacyRules = std::vector<PrivacyFilterRule>;

// Reads and validates a whole list (JSON array of rules); the first bad rule refuses it all.
Result<PrivacyRules, std::string> parse_privacy_filters(std::string_view text);

// Replaces `rules` with the setting's rules; empties them when the key is missing; keeps them
// (and logs a warning) when the value cannot be read or parsed.
void load_privacy_filters(sqlite::Connection& connection, PrivacyRules& rules);

// The event as the rules would store it, or nothing when a rule drops it.
std::optional<models::Event> apply_privacy_filters(const PrivacyRules& rules,
                                                   std::string_view bucket_id, models::Event event);
// Filters in place, keeping the survivors in order.
void apply_privacy_filters_to_list(const PrivacyRules& rules, std::string_view bucket_id,
                                   std::vector<models::Event>& events);
// One entry per event, in order: the filtered event or nothing.
std::vector<std::optional<models::Event>> preview_privacy_filters_on_list(
    const PrivacyRules& rules, std::string_view bucket_id, std::vector<models::Event> events);

}  // namespace qx::datastore

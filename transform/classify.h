// Classification of events by rules: categorize gives every event one category path under
// "$category", tag the sorted set of matching tags under "$tags". Pure functions (the shared
// pattern cache of the rules aside); any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/event.h"
#include "platform/result.h"
#include "transform/rule.h"
#include "transform/time_limit.h"

namespace qx::transform {

struct CategoryRule {
  std::vector<std::string> category;  // an empty path never takes part
  std::optional<int64_t> priority;    // absent: 10 × the number of elements of the path
  Rule rule;
};

struct TagRule {
  std::string tag;
  Rule rule;
};

// The events in their order, each with "$category" set to the path of the best matching rule
// (highest priority; on equal priority the later rule), ["Uncategorized"] when none matches.
// Fails only when `limit` expires first (tested once per rule tried on an event).
Result<std::vector<models::Event>, TimeLimitPassed> categorize(
    std::vector<models::Event> events, const std::vector<CategoryRule>& rules, TimeLimit& limit);
std::vector<models::Event> categorize(std::vector<models::Event> events,
                                      const std::vector<CategoryRule>& rules);

// The events in their order, each with "$tags" set to the tags of every matching rule, sorted
// byte-wise without duplicates (empty when none matches). Fails only when `limit` expires
// first (tested once per rule tried on an event).
Result<std::vector<models::Event>, TimeLimitPassed> tag(std::vector<models::Event> events,
                                                        const std::vector<TagRule>& rules,
                                                        TimeLimit& limit);
std::vector<models::Event> tag(std::vector<models::Event> events,
                               const std::vector<TagRule>& rules);

}  // namespace qx::transform

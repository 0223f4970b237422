/*
 * Adds $category or $tags to each event by matching its data against rules. categorize puts the
 * rules in priority order once, takes the first match and remembers it for data with the same
 * string members; tag tries every rule and collects the distinct tags in sorted order. Both
 * replace data that is not an object with an empty object, and both ask the limit before each rule
 * and return only the error once it has expired.
 */
#include "transform/classify.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qx::transform {
namespace {

using models::Event;
using models::Json;

// entry points into the caller's rule list, which must outlive this.
struct OrderedRule {
  const CategoryRule* entry;
  int64_t priority;
  std::size_t index;
  Json category_value;  // the path as a JSON array, built once
};

Json category_value(const std::vector<std::string>& path) {
  Json value = Json::array();
  for (const std::string& part : path) value.push_back(part);
  return value;
}

// Without a priority of its own, an entry gets ten per path part, so a deeper path wins: two parts
// give 20, one gives 10. Above kMax parts the product would overflow, so the maximum is returned.
int64_t effective_priority(const CategoryRule& entry) {
  if (entry.priority) return *entry.priority;
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int64_t>::max() / 10);
  return entry.category.size() > kMax ? std::numeric_limits<int64_t>::max()
                                      : static_cast<int64_t>(entry.category.size()) * 10;
}

// Highest priority first; on equal priority the later entry of the input list first. Entries
// with an empty path take no part.
std::vector<OrderedRule> order_rules(const std::vector<CategoryRule>& rules) {
  std::vector<OrderedRule> ordered;
  ordered.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].category.empty()) continue;
    ordered.push_back(
        {&rules[i], effective_priority(rules[i]), i, category_value(rules[i].category)});
  }
  // No two indexes are equal, so the order is fully determined although std::sort is not stable.
  std::sort(ordered.begin(), ordered.end(), [](const OrderedRule& a, const OrderedRule& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.index > b.index;
  });
  return ordered;
}

// The length in front keeps fields apart: without it, ab then c and a then bc would give the same
// key.
void append_sized(std::string& out, std::string_view s) {
  std::size_t n = s.size();
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  out.append(bytes, sizeof n);
  out.append(s);
}

// The memo key of a data object: its top-level string members (key and value, length-prefixed,
// in key order). Rules read nothing else, so data objects with equal keys classify alike.
void memo_key(const Json& data, std::string& out) {
  out.clear();
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!it->is_string()) continue;
    append_sized(out, it.key());
    append_sized(out, it->get_ref<const std::string&>());
  }
}

template <class Rules>
bool any_needs_all_values(const Rules& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const auto& r) { return r.rule.needs_all_values(); });
}

}  // namespace

Result<std::vector<Event>, TimeLimitPassed> categorize(std::vector<Event> events,
                                                       const std::vector<CategoryRule>& rules,
                                                       TimeLimit& limit) {
  const std::vector<OrderedRule> ordered = order_rules(rules);
  // Asks the ordered entries, so a rule with an empty path does not cause values to be collected.
  const bool need_values = std::any_of(ordered.begin(), ordered.end(), [](const OrderedRule& r) {
    return r.entry->rule.needs_all_values();
  });
  const Json uncategorized = Json::array({"Uncategorized"});

  // The pointers lead into ordered and uncategorized, which stay unchanged until the call returns.
  std::unordered_map<std::string, const Json*> memo;
  std::string key;
  const std::vector<Subject> no_values;
  for (Event& event : events) {
    if (!event.data.is_object()) event.data = Json::object();
    // Built before $category is written, so the key describes the data that the rules read.
    memo_key(event.data, key);
    auto [slot, inserted] = memo.try_emplace(key, nullptr);
    if (inserted) {
      const Json* chosen = &uncategorized;
      std::vector<Subject> values = need_values ? string_values(event.data) : no_values;
      for (const OrderedRule& r : ordered) {
        if (limit.expired()) return Err(TimeLimitPassed{});
        if (r.entry->rule.matches(event.data, values)) {
          chosen = &r.category_value;
          break;
        }
      }
      // The slot was null until here; an expired limit returns before it could be read.
      slot->second = chosen;
    }
    event.data["$category"] = *slot->second;
  }
  return events;
}

std::vector<Event> categorize(std::vector<Event> events, const std::vector<CategoryRule>& rules) {
  TimeLimit unlimited;
  // An expired limit is the only error returned, so the result is read without a check.
  return *categorize(std::move(events), rules, unlimited);
}

Result<std::vector<Event>, TimeLimitPassed> tag(std::vector<Event> events,
                                                const std::vector<TagRule>& rules,
                                                TimeLimit& limit) {
  const bool need_values = any_needs_all_values(rules);
  std::vector<std::string_view> tags;
  for (Event& event : events) {
    if (!event.data.is_object()) event.data = Json::object();
    std::vector<Subject> values;
    if (need_values) values = string_values(event.data);
    tags.clear();
    for (const TagRule& r : rules) {
      if (limit.expired()) return Err(TimeLimitPassed{});
      if (r.rule.matches(event.data, values)) tags.push_back(r.tag);
    }
    // std::unique removes only neighbours, so the sort must come first: b, a, b becomes a, b.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    Json value = Json::array();
    for (std::string_view t : tags) value.push_back(std::string(t));
    // Written even when no rule matched, as an empty array.
    event.data["$tags"] = std::move(value);
  }
  return events;
}

std::vector<Event> tag(std::vector<Event> events, const std::vector<TagRule>& rules) {
  TimeLimit unlimited;
  return *tag(std::move(events), rules, unlimited);
}

}  // namespace qx::transform

/*
 * Keeps or drops events by the value their data holds under one key. Each function takes the list
 * by value, erases from it in place, which preserves the order of the survivors, and returns that
 * same vector. The predicates share one lookup whose null result settles the event at once: the
 * two filters drop it, the exclusion keeps it.
 */
#include "transform/filter_keyvals.h"

#include <algorithm>

#include "platform/log.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;

constexpr std::string_view kFilterKeyvalsTarget = "qx_transform::filter_keyvals";

// The value under `key` in the event's data, or nullptr when absent.
const Json* find_value(const Event& event, std::string_view key) {
  // Data that is not an object counts as lacking the key.
  if (!event.data.is_object()) return nullptr;
  auto it = event.data.find(key);
  // The pointer aims into the event's own data, so use it before the event is moved or erased.
  return it == event.data.end() ? nullptr : &*it;
}

bool equals_any(const Json& value, const std::vector<Json>& values) {
  return std::any_of(values.begin(), values.end(),
                     [&](const Json& candidate) { return models::json_equal(value, candidate); });
}

}  // namespace

std::vector<Event> filter_keyvals(std::vector<Event> events, std::string_view key,
                                  const std::vector<Json>& values) {
  std::erase_if(events, [&](const Event& event) {
    const Json* value = find_value(event, key);
    return value == nullptr || !equals_any(*value, values);
  });
  return events;
}

std::vector<Event> exclude_keyvals(std::vector<Event> events, std::string_view key,
                                   const std::vector<Json>& values) {
  std::erase_if(events, [&](const Event& event) {
    const Json* value = find_value(event, key);
    return value != nullptr && equals_any(*value, values);
  });
  return events;
}

Result<std::vector<Event>, TimeLimitPassed> filter_keyvals_regex(std::vector<Event> events,
                                                                 std::string_view key,
                                                                 const Regex& pattern,
                                                                 TimeLimit& limit) {
  bool passed = false;
  std::erase_if(events, [&](const Event& event) {
    // Once the limit has passed, the flag short-circuits the test and the remaining events are
    // erased unexamined; the list is discarded below anyway.
    if (passed || (passed = limit.expired())) return true;
    const Json* value = find_value(event, key);
    // The string check must precede get_ref, which requires a value of that type.
    if (value == nullptr || !value->is_string()) return true;
    auto found = pattern.search(value->get_ref<const std::string&>());
    if (!found) {
      log::warn(kFilterKeyvalsTarget, "Failed to run regex: {}", found.error().message);
      return true;
    }
    return !*found;
  });
  if (passed) return Err(TimeLimitPassed{});
  return events;
}

std::vector<Event> filter_keyvals_regex(std::vector<Event> events, std::string_view key,
                                        const Regex& pattern) {
  TimeLimit unlimited;
  // Dereferenced unchecked: expiry is the sole error of the other overload, so this relies on a
  // default-constructed TimeLimit not expiring.
  return *filter_keyvals_regex(std::move(events), key, pattern, unlimited);
}

}  // namespace qx::transform

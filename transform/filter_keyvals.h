// Filters of event lists by the value under one data key. Pure functions; any thread may call
// them. Values compare kind-strict (models::json_equal): the integer 1 is not the double 1.0.
#pragma once

#include <string_view>
#include <vector>

#include "models/event.h"
#include "models/json_value.h"
#include "platform/result.h"
#include "transform/regex.h"
#include "transform/time_limit.h"

namespace qx::transform {

// The events whose data holds `key` with a value equal to one of `values`, in input order.
// An empty `values` keeps nothing.
std::vector<models::Event> filter_keyvals(std::vector<models::Event> events, std::string_view key,
                                          const std::vector<models::Json>& values);

// The events whose data lacks `key` or holds there a value equal to none of `values`, in input
// order. An empty `values` keeps everything.
std::vector<models::Event> exclude_keyvals(std::vector<models::Event> events, std::string_view key,
                                           const std::vector<models::Json>& values);

// The events whose data holds a string under `key` in which `pattern` is found (an unanchored
// search), in input order; any other value drops the event. A search the engine gives up on
// drops that event and logs "Failed to run regex: …" as a warning under
// "qx_transform::filter_keyvals". Fails only when `limit` expires first (tested once per
// event).
Result<std::vector<models::Event>, TimeLimitPassed> filter_keyvals_regex(
    std::vector<models::Event> events, std::string_view key, const Regex& pattern,
    TimeLimit& limit);
std::vector<models::Event> filter_keyvals_regex(std::vector<models::Event> events,
                                                std::string_view key, const Regex& pattern);

}  // namespace qx::transform

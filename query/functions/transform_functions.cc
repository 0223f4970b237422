// The built-ins that front the event transforms: flood, merge_events_by_keys,
// merge_subwatcher_fields, chunk_events_by_key, exclude_keyvals, filter_keyvals,
// filter_keyvals_regex, filter_period_intersect, split_url_events, period_union,
// union_no_overlap.
#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "models/json/number_text.h"
#include "platform/log.h"
#include "query/functions/qfunctions.h"
#include "transform/chunk.h"
#include "transform/filter_keyvals.h"
#include "transform/flood.h"
#include "transform/merge_by_keys.h"
#include "transform/merge_subwatcher.h"
#include "transform/period.h"
#include "transform/regex.h"
#include "transform/split_url.h"

namespace qx::query::qfunctions {

namespace {

using models::Event;

// The two event-list arguments of the period operations, converted in argument order.
Result<std::pair<std::vector<Event>, std::vector<Event>>, QueryError> two_event_lists(Args& args) {
  // The count test lives here, so the period built-ins that call this need none of their own. Both
  // arguments are consumed, even if the second one turns out to be wrong.
  if (auto e = expect_arg_count(args.size(), 2); !e) return Err(std::move(e.error()));
  auto first = std::move(args[0]).to_event_list();
  if (!first) return Err(std::move(first.error()));
  auto second = std::move(args[1]).to_event_list();
  if (!second) return Err(std::move(second.error()));
  return std::make_pair(std::move(*first), std::move(*second));
}

// The pulse time of flood from a number of seconds: whole nanoseconds, halves away from zero,
// 0 to 2^63 − 1.
Result<models::Span, QueryError> pulsetime_from_seconds(double seconds) {
  double nanos = std::round(seconds * 1e9);
  // The sign is tested on the seconds, not on the rounded value: -1e-10 rounds to zero nanoseconds
  // and is refused all the same. Both comparisons are negated so that NaN fails them, and infinity
  // fails the second.
  if (!(seconds >= 0) || !(std::fabs(nanos) <= 9223372036854775808.0)) {
    return Err(QueryError::invalid_params(fmt::format(
        "flood pulsetime must be a non-negative number of seconds (at most ~292 years), got {}",
        models::json::plain_number(seconds))));
  }
  // INT64_MAX has no exact double; the nearest is 2^63. That value is let through above and
  // clamped here, since casting it to int64_t would be undefined. A smaller one casts directly:
  // 0.5 s gives 500'000'000.
  if (nanos >= 9223372036854775808.0) return models::Span::from_nanos(INT64_MAX);
  return models::Span::from_nanos(static_cast<int64_t>(nanos));
}

// One flag for the whole process: the warning appears once, not once per query, and call_once
// keeps that true when runs on several threads get here together.
std::once_flag chunk_warning_once;

}  // namespace

// The pulse time is optional and defaults to 5 seconds. The events are converted first, so a wrong
// list is reported before a wrong number.
QueryResult flood(Args args, const VarEnv&, const Store&) {
  if (args.size() != 1 && args.size() != 2) {
    // With neither 1 nor 2 arguments the comparison with 2 cannot succeed, so error() is there to
    // be read.
    return Err(expect_arg_count(args.size(), 2).error());
  }
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  models::Span pulsetime = models::Span::from_seconds(5);
  if (args.size() == 2) {
    if (!args[1].is_number()) {
      return Err(QueryError::invalid_params(
          fmt::format("Expected function parameter of type Number, got {}", args[1].debug_text())));
    }
    auto converted = pulsetime_from_seconds(args[1].as_number());
    if (!converted) return Err(std::move(converted.error()));
    pulsetime = *converted;
  }
  return event_list(transform::flood(std::move(*events), pulsetime));
}

// The events are handed over to the transform, whereas the keys are only lent and stay owned by
// this call. The order of the two conversions decides which error a caller sees when both
// arguments are wrong.
QueryResult merge_events_by_keys(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 2); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  auto keys = std::move(args[1]).to_string_list();
  if (!keys) return Err(std::move(keys.error()));
  return event_list(transform::merge_events_by_keys(std::move(*events), *keys));
}

// Has its own count message, as expect_arg_count can name only one expected number. The base
// events, the sub events and the field names are converted in that order, and the optional fourth
// argument last.
QueryResult merge_subwatcher_fields(Args args, const VarEnv&, const Store&) {
  if (args.size() != 3 && args.size() != 4) {
    return Err(QueryError::invalid_params(
        fmt::format("Expected 3 or 4 parameters in function, got {}", args.size())));
  }
  auto base = std::move(args[0]).to_event_list();
  if (!base) return Err(std::move(base.error()));
  auto subs = std::move(args[1]).to_event_list();
  if (!subs) return Err(std::move(subs.error()));
  auto fields = std::move(args[2]).to_string_list();
  if (!fields) return Err(std::move(fields.error()));
  // Used when the fourth argument is absent. A text given by the query is passed on as it is; this
  // function does not test it against a set of known values.
  std::string conflict = "base_wins";
  if (args.size() == 4) {
    auto text = args[3].to_string_arg();
    if (!text) return Err(std::move(text.error()));
    conflict = std::move(*text);
  }
  auto merged =
      transform::merge_subwatcher_fields(std::move(*base), std::move(*subs), *fields, conflict);
  // The transform reports failures in its own error type; its message is kept and becomes an
  // invalid-parameters error of the query.
  if (!merged) return Err(QueryError::invalid_params(std::move(merged.error().message)));
  return event_list(std::move(*merged));
}

QueryResult chunk_events_by_key(Args args, const VarEnv&, const Store&) {
  // Comes before the count test, so even a call that then fails for its arguments triggers the
  // warning.
  std::call_once(chunk_warning_once, [] {
    log::warn(kLogTarget,
              "chunk_events_by_key is deprecated and will be removed. There is no drop-in "
              "replacement: merge_events_by_keys merges all events with the same value (also "
              "across gaps).");
  });
  if (auto e = expect_arg_count(args.size(), 2); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  auto key = args[1].to_string_arg();
  if (!key) return Err(std::move(key.error()));
  return event_list(transform::chunk_events_by_key(std::move(*events), *key));
}

namespace {

// The shared body of exclude_keyvals and filter_keyvals, which differ only in the transform passed
// as `filter`. It works on the caller's argument vector by reference and consumes the events and
// the values; the key is copied out. The values become JSON values, so the filter compares against
// JSON and not against query values.
template <class Filter>
QueryResult keyvals(Args& args, Filter filter) {
  if (auto e = expect_arg_count(args.size(), 3); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  auto key = args[1].to_string_arg();
  if (!key) return Err(std::move(key.error()));
  auto values = std::move(args[2]).to_json_value_list();
  if (!values) return Err(std::move(values.error()));
  return event_list(filter(std::move(*events), *key, *values));
}

}  // namespace

// The count test and all conversions happen in keyvals; a change there affects filter_keyvals as
// well.
QueryResult exclude_keyvals(Args args, const VarEnv&, const Store&) {
  return keyvals(args, &transform::exclude_keyvals);
}

QueryResult filter_keyvals(Args args, const VarEnv&, const Store&) {
  return keyvals(args, &transform::filter_keyvals);
}

// Does not go through keyvals because its third argument is a single pattern string, not a list of
// values.
QueryResult filter_keyvals_regex(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 3); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  auto key = args[1].to_string_arg();
  if (!key) return Err(std::move(key.error()));
  auto pattern = args[2].to_string_arg();
  if (!pattern) return Err(std::move(pattern.error()));
  // The pattern is compiled once per call and before any event is looked at, so a malformed
  // pattern fails even for an empty list. The error has the regex kind, not the invalid-parameters
  // kind of the conversions above.
  auto regex = transform::Regex::compile(*pattern);
  if (!regex) {
    return Err(QueryError::regex_compile(
        fmt::format("Failed to compile regex string '{}': {}", *pattern, regex.error().text())));
  }
  return event_list(transform::filter_keyvals_regex(std::move(*events), *key, *regex));
}

// Both lists are moved into the transform, so `lists` holds nothing of use afterwards.
QueryResult filter_period_intersect(Args args, const VarEnv&, const Store&) {
  auto lists = two_event_lists(args);
  if (!lists) return Err(std::move(lists.error()));
  return event_list(
      transform::filter_period_intersect(std::move(lists->first), std::move(lists->second)));
}

QueryResult split_url_events(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 1); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  return event_list(transform::split_url_events(std::move(*events)));
}

// Unlike its two neighbours that take a pair of lists, this one lends them to the transform
// without moving; they stay alive in `lists` until the result is built.
QueryResult period_union(Args args, const VarEnv&, const Store&) {
  auto lists = two_event_lists(args);
  if (!lists) return Err(std::move(lists.error()));
  return event_list(transform::period_union(lists->first, lists->second));
}

// Argument order matters here: the first list of the query is the first operand of the transform.
QueryResult union_no_overlap(Args args, const VarEnv&, const Store&) {
  auto lists = two_event_lists(args);
  if (!lists) return Err(std::move(lists.error()));
  return event_list(transform::union_no_overlap(std::move(lists->first), std::move(lists->second)));
}

}  // namespace qx::query::qfunctions

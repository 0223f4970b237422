// The built-ins over lists of values and events that read no store: sum_durations,
// limit_events, contains, concat, sort_by_duration, sort_by_timestamp.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "models/span.h"
#include "query/functions/qfunctions.h"
#include "transform/sort.h"

namespace qx::query::qfunctions {

namespace {

using models::Span;

// ±(2^63 − 1) ms: the largest total that sum_durations can give in milliseconds.
constexpr Span kMaxTotal = Span::from_parts(9'223'372'036'854'775, 807'000'000);
// Both parts carry the minus sign: -9'223'372'036'854'775 * 1000 - 807 is -(2^63 - 1), so the
// bounds are symmetric and a total within them fits an int64_t of milliseconds.
constexpr Span kMinTotal = Span::from_parts(-9'223'372'036'854'775, -807'000'000);

}  // namespace

// Borrows the list, so summing a large variable need not copy its events. The kind of each item is
// tested as the loop reaches it, so an overflow among earlier events is reported before a wrong
// item further on.
QueryResult sum_durations(const RefArgs& args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 1); !e) return Err(std::move(e.error()));
  const DataType& list = *args[0];
  if (!list.is_list()) {
    return Err(QueryError::invalid_params(
        fmt::format("Expected function parameter of type List, got {}", list.debug_text())));
  }
  Span total;
  for (const DataType& item : list.as_list()) {
    if (!item.is_event()) {
      return Err(QueryError::invalid_params(
          fmt::format("Expected function parameter of type List of Events, list contains {}",
                      item.debug_text())));
    }
    // The range is tested after each addition, not only at the end: a partial sum beyond the
    // bounds fails even if later negative durations would bring it back.
    auto sum = total.checked_add(item.as_event().duration);
    if (!sum || *sum > kMaxTotal || *sum < kMinTotal) {
      return Err(QueryError::invalid_params("sum_durations overflowed"));
    }
    total = *sum;
  }
  // Nanoseconds are preferred as they keep the full precision of the span up to the division:
  // 1'500'000'000 gives 1.5.
  if (auto nanos = total.total_nanos()) {
    return DataType::number(static_cast<double>(*nanos) / 1e9);
  }
  // Reached when the total has no nanosecond count. Digits below a millisecond are cut off:
  // 10'000'000'000 s and 250'900'000 ns become 10'000'000'000'250 ms, hence 10000000000.25. The
  // bounds tested in the loop keep this multiplication from overflowing.
  int64_t millis = total.secs() * 1000 + total.subsec_nanos() / 1'000'000;
  return DataType::number(static_cast<double>(millis) / 1000.0);
}

QueryResult limit_events(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 2); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  if (!args[1].is_number()) {
    return Err(QueryError::invalid_params(
        fmt::format("Expected function parameter of type Number, got {}", args[1].debug_text())));
  }
  double number = args[1].as_number();
  uint64_t count;
  if (!(number > 0)) {  // negative or NaN
    count = 0;
  } else if (number >= 18446744073709551616.0) {
    count = std::numeric_limits<uint64_t>::max();
  } else {
    // The cast drops the fraction: a limit of 2.9 keeps two events and 0.5 keeps none.
    count = static_cast<uint64_t>(number);
  }
  // Only ever shrinks the list; without the test, resize would pad a short list with default
  // events.
  if (count < events->size()) events->resize(count);
  return event_list(std::move(*events));
}

// A list is searched by value and a dict by key only. In a list, an item of another kind is simply
// unequal, whereas a dict asked for anything but a string is an error.
QueryResult contains(const RefArgs& args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 2); !e) return Err(std::move(e.error()));
  const DataType& container = *args[0];
  const DataType& value = *args[1];
  if (container.is_list()) {
    for (const DataType& item : container.as_list()) {
      if (item.equals(value)) return DataType::boolean(true);
    }
    return DataType::boolean(false);
  }
  if (container.is_dict()) {
    if (!value.is_string()) {
      return Err(QueryError::invalid_params(fmt::format(
          "function contains got second argument {}, expected type String", value.debug_text())));
    }
    return DataType::boolean(container.as_dict().count(value.as_string()) != 0);
  }
  return Err(QueryError::invalid_params(
      fmt::format("function contains got first argument {}, expected type List or Dict",
                  container.debug_text())));
}

// Takes any number of arguments, so there is no count test; with none the result is an empty list.
// Events keep argument order and then their order within each list.
QueryResult concat(Args args, const VarEnv&, const Store&) {
  DataType::List items;
  for (DataType& arg : args) {
    auto events = std::move(arg).to_event_list();
    if (!events) return Err(std::move(events.error()));
    items.reserve(items.size() + events->size());
    for (models::Event& event : *events) items.push_back(DataType::event(std::move(event)));
  }
  return DataType::list(std::move(items));
}

QueryResult sort_by_duration(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 1); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  return event_list(transform::sort_by_duration(std::move(*events)));
}

QueryResult sort_by_timestamp(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 1); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  return event_list(transform::sort_by_timestamp(std::move(*events)));
}

}  // namespace qx::query::qfunctions

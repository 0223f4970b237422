/*
 * Binds the name of each built-in to its body in the environment of a run, and reads the queried
 * period back out of that same environment. fill_env walks a static table, so a new built-in needs
 * an entry there before a query can call it by name. get_timeinterval looks up an ordinary
 * variable, so TIMEINTERVAL must be bound to a string before a body that needs the period is
 * called.
 */
#include "query/functions/registry.h"

#include <string_view>
#include <variant>

#include "query/functions/qfunctions.h"

namespace qx::query {

namespace {

struct Builtin {
  std::string_view name;
  std::variant<QueryFn, QueryRefFn, QueryLongFn> fn;
};

// In registration order.
const Builtin kBuiltins[] = {
    {"print", &qfunctions::print},
    {"query_bucket", &qfunctions::query_bucket},
    {"query_bucket_names", &qfunctions::query_bucket_names},
    {"sort_by_duration", &qfunctions::sort_by_duration},
    {"sort_by_timestamp", &qfunctions::sort_by_timestamp},
    {"sum_durations", &qfunctions::sum_durations},
    {"limit_events", &qfunctions::limit_events},
    {"contains", &qfunctions::contains},
    {"flood", &qfunctions::flood},
    {"find_bucket", &qfunctions::find_bucket},
    {"merge_events_by_keys", &qfunctions::merge_events_by_keys},
    {"merge_subwatcher_fields", &qfunctions::merge_subwatcher_fields},
    {"chunk_events_by_key", &qfunctions::chunk_events_by_key},
    {"exclude_keyvals", &qfunctions::exclude_keyvals},
    {"filter_keyvals", &qfunctions::filter_keyvals},
    {"filter_keyvals_regex", &qfunctions::filter_keyvals_regex},
    {"filter_period_intersect", &qfunctions::filter_period_intersect},
    {"split_url_events", &qfunctions::split_url_events},
    {"concat", &qfunctions::concat},
    {"categorize", &qfunctions::categorize},
    {"tag", &qfunctions::tag},
    {"period_union", &qfunctions::period_union},
    {"union_no_overlap", &qfunctions::union_no_overlap},
};

}  // namespace

void fill_env(VarEnv& env) {
  for (const Builtin& builtin : kBuiltins) {
    std::string name(builtin.name);
    DataType value = std::visit([&](auto fn) { return DataType::function(name, fn); }, builtin.fn);
    // The name is moved into the map key only now, because the function value built on the line
    // before takes its own copy of it.
    env.insert_or_assign(std::move(name), std::move(value));
  }
}

// Looks the variable up and parses it on every call, so the result follows the current binding.
// Presence, kind and syntax are tested in that order, each with its own message.
Result<models::TimeInterval, QueryError> get_timeinterval(const VarEnv& env) {
  auto it = env.find("TIMEINTERVAL");
  if (it == env.end()) return Err(QueryError::time_interval("TIMEINTERVAL not defined!"));
  if (!it->second.is_string()) {
    return Err(QueryError::time_interval("TIMEINTERVAL is not of type string!"));
  }
  const std::string& text = it->second.as_string();
  auto interval = models::TimeInterval::parse(text);
  if (!interval) {
    return Err(QueryError::time_interval("Failed to parse TIMEINTERVAL: " + text));
  }
  return *interval;
}

}  // namespace qx::query

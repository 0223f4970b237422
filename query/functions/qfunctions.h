// The bodies of the built-in functions. Each tests its argument count first, then converts its
// arguments from left to right; the first fault ends the call. None changes the environment
// or writes to the store. Log target of print and of the chunk_events_by_key warning:
// "qx_query::functions::qfunctions".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/datastore.h"
#include "models/bucket.h"
#include "query/data_type.h"

namespace qx::query::qfunctions {

inline constexpr std::string_view kLogTarget = "qx_query::functions::qfunctions";

using Args = std::vector<DataType>;
using RefArgs = std::vector<const DataType*>;
using Store = datastore::Datastore;

// Borrowing: print, sum_durations, contains.
QueryResult print(const RefArgs& args, const VarEnv& env, const Store& store);
QueryResult sum_durations(const RefArgs& args, const VarEnv& env, const Store& store);
QueryResult contains(const RefArgs& args, const VarEnv& env, const Store& store);

// Store readers.
QueryResult query_bucket(Args args, const VarEnv& env, const Store& store);
QueryResult query_bucket_names(Args args, const VarEnv& env, const Store& store);
QueryResult find_bucket(Args args, const VarEnv& env, const Store& store);

// Lists of events.
QueryResult sort_by_duration(Args args, const VarEnv& env, const Store& store);
QueryResult sort_by_timestamp(Args args, const VarEnv& env, const Store& store);
QueryResult limit_events(Args args, const VarEnv& env, const Store& store);
QueryResult concat(Args args, const VarEnv& env, const Store& store);

// Transform front ends.
QueryResult flood(Args args, const VarEnv& env, const Store& store);
QueryResult merge_events_by_keys(Args args, const VarEnv& env, const Store& store);
QueryResult merge_subwatcher_fields(Args args, const VarEnv& env, const Store& store);
QueryResult chunk_events_by_key(Args args, const VarEnv& env, const Store& store);
QueryResult exclude_keyvals(Args args, const VarEnv& env, const Store& store);
QueryResult filter_keyvals(Args args, const VarEnv& env, const Store& store);
QueryResult filter_keyvals_regex(Args args, const VarEnv& env, const Store& store);
QueryResult filter_period_intersect(Args args, const VarEnv& env, const Store& store);
QueryResult split_url_events(Args args, const VarEnv& env, const Store& store);
QueryResult period_union(Args args, const VarEnv& env, const Store& store);
QueryResult union_no_overlap(Args args, const VarEnv& env, const Store& store);

// Classification.
QueryResult categorize(Args args, const VarEnv& env, const Store& store);
QueryResult tag(Args args, const VarEnv& env, const Store& store);

// The bucket find_bucket picks: an id equal to the prefix wins at once, else the first id (in
// the map's order) that begins with the prefix; with a hostname only buckets of that host.
std::optional<std::string> match_bucket(std::string_view prefix,
                                        const std::optional<std::string>& hostname,
                                        const datastore::BucketMap& buckets);

// InvalidFunctionParameters "Expected {} parameters in function, got {}" unless `count` ==
// `expected`.
Result<void, QueryError> expect_arg_count(std::size_t count, std::size_t expected);

// The events wrapped as a query list of events.
DataType event_list(std::vector<models::Event> events);

}  // namespace qx::query::qfunctions

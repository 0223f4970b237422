// print and the built-ins that read the store: query_bucket, query_bucket_names, find_bucket.
#include <fmt/format.h>

#include "platform/log.h"
#include "query/functions/qfunctions.h"
#include "query/functions/registry.h"

namespace qx::query::qfunctions {

// Takes any number of arguments and writes one log record for each. The level is tested first so
// that no text is built for large values when it would be dropped. The result is None either way.
QueryResult print(const RefArgs& args, const VarEnv&, const Store&) {
  if (!log::enabled(log::Level::kInfo)) return DataType();
  for (const DataType* arg : args) log::write(log::Level::kInfo, kLogTarget, arg->debug_text());
  return DataType();
}

// The argument is converted before the period is read, so a wrong argument is reported ahead of a
// missing or malformed TIMEINTERVAL.
QueryResult query_bucket(Args args, const VarEnv& env, const Store& store) {
  if (auto e = expect_arg_count(args.size(), 1); !e) return Err(std::move(e.error()));
  auto bucket_id = args[0].to_string_arg();
  if (!bucket_id) return Err(std::move(bucket_id.error()));
  auto interval = get_timeinterval(env);
  if (!interval) return Err(std::move(interval.error()));
  auto events = store.call(
      datastore::request::GetEvents{*bucket_id, interval->start, interval->end, std::nullopt});
  if (!events) {
    // A missing bucket gets its own error kind, so that callers can tell a wrong id from a store
    // that failed.
    if (events.error().kind == datastore::DatastoreError::Kind::kNoSuchBucket) {
      return Err(
          QueryError::bucket_not_found(fmt::format("Failed to find bucket '{}'", *bucket_id)));
    }
    return Err(QueryError::bucket_query(
        fmt::format("Failed to query bucket: {}", events.error().debug())));
  }
  return event_list(std::move(*events));
}

QueryResult query_bucket_names(Args args, const VarEnv&, const Store& store) {
  if (auto e = expect_arg_count(args.size(), 0); !e) return Err(std::move(e.error()));
  auto buckets = store.call(datastore::request::GetBuckets{});
  if (!buckets) {
    return Err(QueryError::bucket_query(
        fmt::format("Failed to query bucket names: {}", buckets.error().debug())));
  }
  DataType::List names;
  names.reserve(buckets->size());
  for (const auto& [id, bucket] : *buckets) names.push_back(DataType::string(id));
  return DataType::list(std::move(names));
}

std::optional<std::string> match_bucket(std::string_view prefix,
                                        const std::optional<std::string>& hostname,
                                        const datastore::BucketMap& buckets) {
  // Points at a key inside the map, which outlives the loop; only the id finally chosen is copied.
  const std::string* first = nullptr;
  for (const auto& [id, bucket] : buckets) {
    if (!std::string_view(id).starts_with(prefix)) continue;
    // The host test comes before the exact match, so a bucket whose id equals the prefix is still
    // passed over when it belongs to another host.
    if (hostname && bucket.hostname != *hostname) continue;
    // An exact id ends the search even if a longer one was seen first: with prefix "web" and the
    // ids "web_a" and "web" met in that order, the result is "web". Prefix "we" would give
    // "web_a".
    if (id == prefix) return id;
    if (first == nullptr) first = &id;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

QueryResult find_bucket(Args args, const VarEnv&, const Store& store) {
  if (args.size() != 1 && args.size() != 2) {
    // The count is neither 1 nor 2 here, so the test against 2 is certain to fail and error() has
    // a value to give.
    return Err(expect_arg_count(args.size(), 2).error());
  }
  auto prefix = args[0].to_string_arg();
  if (!prefix) return Err(std::move(prefix.error()));
  std::optional<std::string> hostname;
  if (args.size() == 2) {
    auto host = args[1].to_string_arg();
    if (!host) return Err(std::move(host.error()));
    hostname = std::move(*host);
  }
  // The buckets are fetched only once both arguments have converted, so a wrong argument costs no
  // store call.
  auto buckets = store.call(datastore::request::GetBuckets{});
  if (!buckets) {
    return Err(QueryError::bucket_query(
        fmt::format("Failed to query bucket names: {}", buckets.error().debug())));
  }
  if (auto id = match_bucket(*prefix, hostname, *buckets)) return DataType::string(std::move(*id));
  if (hostname) {
    return Err(QueryError::bucket_not_found(fmt::format(
        "Failed to find bucket matching filter '{}' and hostname '{}'", *prefix, *hostname)));
  }
  return Err(QueryError::bucket_not_found(
      fmt::format("Failed to find bucket matching filter '{}'", *prefix)));
}

}  // namespace qx::query::qfunctions

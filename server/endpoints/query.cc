/*
 * Runs the posted query code once per requested time period and answers a JSON array with the
 * results in request order. The handler first settles which store to read, then takes the periods
 * one after another, each from the shared result cache or from a fresh run. One deadline covers
 * the whole request, including the commit that may precede the reads. The first failure ends the
 * request with an error, so a partial array is never sent, though results computed earlier may
 * already have been offered to the cache.
 */
#include "server/endpoints/query.h"

#include <chrono>

#include "platform/log.h"
#include "query/run_query.h"
#include "server/api_json.h"
#include "server/endpoints/reader_commit.h"
#include "server/http/uri.h"
#include "server/state.h"

namespace qx::server::endpoints {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

HttpErrorJson budget_exceeded(std::string_view before) {
  return HttpErrorJson(503, fmt::format("query stopped before {}: time budget exceeded", before));
}

// Without a deadline this is false, so an unlimited query passes every check.
bool past(const query::Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Newlines go only between lines, and the joined text is part of the cache key: {"a", "b"} and
// {"a\nb"} both give "a\nb" and so share cached results.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string code;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) code.push_back('\n');
    code += lines[i];
  }
  return code;
}

std::vector<TimeRange> period_ranges(const std::vector<models::TimeInterval>& periods) {
  std::vector<TimeRange> ranges;
  ranges.reserve(periods.size());
  for (const auto& p : periods) ranges.push_back(TimeRange::of(p));
  return ranges;
}

// An absent budget means no deadline. One too large to add to the start without overflowing the
// clock is treated the same way, so the comparison must come before the addition.
query::Deadline deadline_of(Clock::time_point start,
                            const std::optional<std::chrono::nanoseconds>& budget) {
  if (!budget) return std::nullopt;
  auto room = Clock::time_point::max() - start;
  if (*budget > room) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(*budget);
}

}  // namespace

int query_error_status(query::QueryError::Kind kind) {
  switch (kind) {
    case query::QueryError::Kind::kBucketQueryError:
      return 500;
    case query::QueryError::Kind::kTimeBudgetExceeded:
      return 503;
    // Every other kind, including one added later, is answered as the client's error unless it
    // gets a case here.
    default:
      return 400;
  }
}

Result<SharedText, HttpErrorJson> query_timeperiod(std::string_view code,
                                                   const datastore::Datastore& store,
                                                   query::Deadline deadline,
                                                   const models::TimeInterval& period) {
  const auto start = Clock::now();
  auto value = query::run_query(code, period, store, deadline);
  if (!value) {
    std::string text = value.error().to_string();
    log::warn(kQueryTarget, "Query failed after {:.1f}s for timeperiod {}: {}",
              seconds_since(start), period.to_string(), text);
    return Err(HttpErrorJson(query_error_status(value.error().kind), std::move(text)));
  }
  std::string json;
  json.reserve(128);
  // A value that cannot be written as JSON is a 500 whatever its error kind, unlike a failed run,
  // whose kind picks the status.
  if (auto written = value->serialize(json); !written) {
    std::string text = written.error().to_string();
    log::warn(kQueryTarget, "Failed to serialize query result: {}", text);
    return Err(HttpErrorJson(500, std::move(text)));
  }
  double elapsed = seconds_since(start);
  if (elapsed >= 1.0) {
    log::info(kQueryTarget, "Slow query ({:.1f}s, {} bytes result) for timeperiod {}", elapsed,
              json.size(), period.to_string());
  } else {
    log::debug(kQueryTarget, "Query took {:.3f}s for timeperiod {}", elapsed, period.to_string());
  }
  // Shared and immutable, so the handler can hand the same text to the cache and still append it
  // to the response.
  return std::make_shared<const std::string>(std::move(json));
}

http::Outcome query(http::Context& ctx) {
  // The first `cache` decides; one that is no boolean word does not match the route.
  if (auto q = ctx.request().query(); q && !ctx.optional<bool>("cache")) {
    for (const auto& [name, value] : http::query_pairs(*q)) {
      if (name != "cache") continue;
      log::warn(kQueryTarget, "Query string failed to match route declaration.");
      return http::Outcome::forward(422);
    }
  }
  auto body = ApiJson<models::Query>::from(ctx);
  if (!body) return std::move(body.error());
  ServerState& state = ctx.state<ServerState>();
  const std::string code = join_lines(body->query);
  // Either side can turn caching off: the request with a false `cache`, or the server through its
  // state; a missing parameter counts as true.
  const bool use_cache = ctx.optional<bool>("cache").value_or(true) && state.cache_enabled;

  const auto start = Clock::now();  // the budget counts the flush
  // The writes that the query is to see and that the reader lacks are committed first: after
  // a failed commit its result would not be the one asked for.
  auto chosen = store_for_read(state, period_ranges(body->timeperiods), kQueryTarget, "query");
  if (!chosen) return std::move(chosen.error());
  const datastore::Datastore& store = **chosen;
  const query::Deadline deadline = deadline_of(start, state.query_timeout);

  const std::vector<models::TimeInterval>& periods = body->timeperiods;
  std::vector<SharedText> results;
  results.reserve(periods.size());
  size_t bytes = 0;
  for (size_t i = 0; i < periods.size(); ++i) {
    if (past(deadline)) {
      // Counted from one: running out before the second of three periods reports "timeperiod 2 of
      // 3".
      return budget_exceeded(fmt::format("timeperiod {} of {}", i + 1, periods.size()));
    }
    const models::TimeInterval& period = periods[i];
    SharedText text;
    if (use_cache && state.result_cache->is_cacheable(period)) {
      CacheKey key(period, code);
      text = state.result_cache->get(key);
      if (!text) {
        // Read before the run, since a number taken afterwards would already include a write that
        // landed meanwhile and hide that the result may predate it.
        uint64_t seq = state.result_cache->current_write_seq();
        auto run = query_timeperiod(code, store, deadline, period);
        if (!run) return std::move(run.error());
        text = std::move(*run);
        // A refused insert only means the next request computes this period again.
        (void)state.result_cache->insert(key, TimeRange::of(period), text, seq);
      }
    } else {
      auto run = query_timeperiod(code, store, deadline, period);
      if (!run) return std::move(run.error());
      text = std::move(*run);
    }
    bytes += text->size();
    results.push_back(std::move(text));
  }
  if (past(deadline)) return budget_exceeded("building the response");

  std::string out;
  // Enough for the texts, the commas and both brackets: results of 10, 20 and 30 bytes need 64,
  // and max(65, 50) reserves 65. Without periods the answer is "[]".
  out.reserve(std::max(bytes + periods.size() + 2, 16 * periods.size() + 2));
  out.push_back('[');
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += *results[i];
  }
  out.push_back(']');
  return http::Response::json(200, std::move(out));
}

}  // namespace qx::server::endpoints

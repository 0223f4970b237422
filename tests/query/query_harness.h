// A real store in a temporary folder and a runner that turns a query's outcome into one text:
// the result's JSON, or the error's text form, for tables of query texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/datastore.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/json_value.h"
#include "models/time_interval.h"
#include "models/time_text.h"
#include "query/run_query.h"
#include "tests/support/temp_dir.h"

namespace qx::query::testing {

inline models::Instant at(std::string_view rfc3339) {
  auto t = models::parse_time_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : models::Instant();
}

// An event at `start` (RFC 3339) lasting `seconds`.
inline models::Event event(std::string_view start, double seconds,
                           models::Json data = models::Json::object()) {
  models::Event e;
  e.timestamp = at(start);
  e.duration = models::Span::from_nanos(static_cast<int64_t>(seconds * 1e9));
  e.data = std::move(data);
  return e;
}

// The JSON of a result, or "error: " and the error's text form, or "unserializable: " and the
// writer's message.
inline std::string outcome(const QueryResult& result) {
  if (!result) return "error: " + result.error().to_string();
  std::string out;
  auto written = result->serialize(out);
  if (!written) return "unserializable: " + written.error().message;
  return out;
}

class QueryStore {
 public:
  QueryStore() : store_(datastore::Datastore::open((dir_ / "query.db").string(), {})) {}

  const datastore::Datastore& store() const { return store_; }

  void add_bucket(const std::string& id, const std::string& hostname = "host",
                  std::vector<models::Event> events = {}) {
    models::Bucket bucket;
    bucket.id = id;
    bucket._type = "test";
    bucket.client = "test";
    bucket.hostname = hostname;
    bucket.created = at("2024-01-01T00:00:00Z");
    ASSERT_TRUE(store_.call(datastore::request::CreateBucket{bucket}).has_value()) << id;
    if (!events.empty()) {
      ASSERT_TRUE(store_.call(datastore::request::InsertEvents{id, std::move(events)}).has_value())
          << id;
    }
  }

  // Runs `text` for the period 2024-05-01 (UTC) unless another is given.
  QueryResult run(std::string_view text, std::string_view period = kDay,
                  Deadline deadline = std::nullopt) const {
    auto interval = models::TimeInterval::parse(period);
    EXPECT_TRUE(interval.has_value()) << period;
    return run_query(text, interval.value_or(models::TimeInterval{}), store_, deadline);
  }

  std::string text(std::string_view query) const { return outcome(run(query)); }

  static constexpr std::string_view kDay = "2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00";

 private:
  qx::testing::TempDir dir_;
  datastore::Datastore store_;
};

struct Case {
  std::string query;
  std::string expected;  // the result's JSON or "error: " and the error's text form
};

inline void expect_cases(const QueryStore& store, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(store.text(c.query), c.expected) << "query: " << c.query;
  }
}

}  // namespace qx::query::testing

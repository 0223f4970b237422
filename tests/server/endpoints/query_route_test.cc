// The query route. Through the real qx-server: the answers and errors of a query over several
// periods, the cache parameter, and the reader store seeing a write at once (the flush), also
// under eight threads writing and querying at once. In-process, through the assembled
// application over a writer and a reader: what reaches the query cache and when it is left
// out, and the time budget.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "datastore/datastore.h"
#include "datastore/request.h"
#include "models/time_text.h"
#include "server/assembly.h"
#include "server/state.h"
#include "tests/server/endpoints/route_table.h"
#include "tests/support/temp_dir.h"

namespace qx::testing {
namespace {

// Adjacent whole UTC days, long past, so that their results may be cached. The events written into
// them lie around the middle of a day, away from the shared midnights, and count for one day only.
const std::string kDay1 = "2024-01-01T00:00:00Z/2024-01-02T00:00:00Z";
const std::string kDay2 = "2024-01-02T00:00:00Z/2024-01-03T00:00:00Z";
const std::string kDay3 = "2024-01-03T00:00:00Z/2024-01-04T00:00:00Z";

std::string bucket_body(const std::string& id) {
  return R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h"})";
}
std::string query_body(const std::vector<std::string>& periods,
                       const std::vector<std::string>& lines) {
  return nlohmann::json{{"timeperiods", periods}, {"query", lines}}.dump();
}
// 1 / the summed duration of the bucket's events in the period: a MathError for a period
// without events.
const std::vector<std::string> kInverse = {"events = query_bucket(\"q\");",
                                           "RETURN = 1 / sum_durations(events);"};

// The events last 2 s on day 1 and 4 s on day 3, so the inverse sums are 1/2 = 0.5 and 1/4 = 0.25,
// in the order of the periods. Day 2 has no events: adding it turns the whole request into a 400,
// with no partial answer for the other days.
TEST(QueryRoute, AnswersPerPeriodAndMapsErrors) {
  LiveServer server;
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/buckets/q", bucket_body("q")).status, 200);
  ASSERT_EQ(http.post("/api/0/buckets/q/events",
                      R"([{"timestamp":"2024-01-01T10:00:00Z","duration":2,"data":{}},)"
                      R"({"timestamp":"2024-01-03T10:00:00Z","duration":4,"data":{}}])")
                .status,
            200);
  const std::string q = "/api/0/query";
  const std::string ok = query_body({kDay1, kDay3}, kInverse);
  // Of a repeated cache parameter the first value counts: FALSE followed by maybe passes, while
  // maybe alone is a 422. Broken JSON gives 400, but well-formed JSON with a bad period gives 422.
  // A body sent as text/plain does not match the route at all and gets 404.
  run_cases(http, {
                      {"POST", q, query_body({}, kInverse), 200, "[]"},
                      {"POST", q + "/", ok, 200, "[0.5,0.25]"},
                      {"POST", q, ok, 200, "[0.5,0.25]"},
                      {"POST", q + "?cache=false", ok, 200, "[0.5,0.25]"},
                      {"POST", q + "?cache=FALSE&cache=maybe", ok, 200, "[0.5,0.25]"},
                      {"POST", q + "?cache", ok, 200, "[0.5,0.25]"},
                      {"POST", q + "?cache=maybe", ok, 422, message("Unprocessable Entity")},
                      {"POST", q, query_body({kDay1, kDay2, kDay3}, kInverse), 400,
                       message(R"(MathError(\"Tried to divide by zero!\"))")},
                      {"POST", q, query_body({kDay1}, {"x = 1;"}), 400, message("EmptyQuery")},
                      {"POST", q, query_body({kDay1}, {"RETURN = query_bucket(\"nope\");"}), 400,
                       "{\"message\":\"BucketNotFound(", true},
                      {"POST", q, query_body({kDay1}, {"RETURN = ;"}), 400,
                       "{\"message\":\"ParsingError(", true},
                      {"POST", q, "{\"timeperiods\":[", 400,
                       "{\"message\":\"Bad Request: parse error:", true},
                      {"POST", q, R"({"timeperiods":["2024-01-01"],"query":[]})", 422,
                       "{\"message\":\"Unprocessable Entity: parse error:", true},
                      {"POST", q, ok, 404, message("Not Found"), false, "text/plain"},
                  });
  EXPECT_TRUE(server.serving());
}

// A budget of one second against forty full-day periods over 20,000 events: the request stops
// with 503 (between periods or inside one), and the server goes on serving.
TEST(QueryRoute, TimeBudgetOfTheConfigurationAnswers503) {
  LiveServer server("query_timeout_secs = 1\n");
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/buckets/big", bucket_body("big")).status, 200);
  std::string events = "[";
  for (int i = 0; i < 20'000; ++i) {
    // One event every 4 s from the start of day 1. The last begins 79,996 s into the day, which
    // has 86,400 s, so each period below covers all 20,000 events.
    auto t = models::Instant::from_unix_nanos((1'704'067'200LL + 4LL * i) * 1'000'000'000LL);
    events += (i ? "," : "") + std::string(R"({"timestamp":")") + models::time_z(t) +
              R"(","duration":3,"data":{"app":"a)" + std::to_string(i % 40) + "\"}}";
  }
  ASSERT_EQ(http.post("/api/0/buckets/big/events", events + "]").status, 200);
  std::vector<std::string> periods(400, kDay1);  // far more work than the budget allows
  // The periods are identical, so the cache has to be off: otherwise the first result could answer
  // the others and the budget would not run out.
  HttpReply r =
      http.post("/api/0/query?cache=false",
                query_body(periods, {"events = query_bucket(\"big\");",
                                     "RETURN = merge_events_by_keys(events, [\"app\"]);"}));
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("time budget exceeded"), std::string::npos) << r.body;
  // The budget belongs to one request; a cheap query right after the stopped one gets its answer.
  EXPECT_EQ(http.post("/api/0/query", query_body({kDay1}, {"RETURN = 1;"})).body, "[1.0]");
  EXPECT_TRUE(server.serving());
}

// Each thread writes into its own bucket and at once asks the query route for the events of
// the last hour: the reader must already show every event written before the query.
TEST(QueryRoute, ReaderSeesWritesAtOnceUnderConcurrentWritersAndQueries) {
  LiveServer server;
  {
    // The buckets exist before any thread starts, so a failed insert or a short result below
    // cannot come from a missing bucket.
    HttpClient http(server.port());
    for (int t = 0; t < 8; ++t) {
      std::string id = "r" + std::to_string(t);
      ASSERT_EQ(http.post("/api/0/buckets/" + id, bucket_body(id)).status, 200);
    }
  }
  auto now = std::chrono::system_clock::now();
  // The clock's tick differs between platforms, so the time is converted to nanoseconds
  // explicitly.
  auto text = [](std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
    return models::time_z(models::Instant::from_unix_nanos(ns.count()));
  };
  // The events start at most 14 s after now, well inside the period. Its end lies an hour ahead,
  // which keeps the results out of the cache, so each answer has to come from the store.
  const std::string period =
      text(now - std::chrono::hours(1)) + "/" + text(now + std::chrono::hours(1));
  std::vector<std::thread> threads;
  // One slot per thread, read only after the joins, so no lock is needed.
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A client holds a single curl handle, which two threads must not use at once.
      HttpClient http(server.port());
      std::string id = "r" + std::to_string(t);
      for (int k = 0; k < 15; ++k) {
        std::string ev = R"([{"timestamp":")" + text(now + std::chrono::seconds(k)) +
                         R"(","duration":1,"data":{"k":)" + std::to_string(k) + "}}]";
        if (http.post("/api/0/buckets/" + id + "/events", ev).status != 200) {
          failures[t] = "insert failed";
          return;
        }
        HttpReply r = http.post("/api/0/query",
                                query_body({period}, {"RETURN = query_bucket(\"" + id + "\");"}));
        // Without exceptions, a body that is not JSON becomes a discarded value that fails the
        // array check; an exception leaving the thread would end the whole test program.
        auto results = nlohmann::json::parse(r.body, nullptr, false);
        // Write k is the thread's write number k + 1, and nobody else writes into this bucket, so
        // exactly k + 1 events must show. Fewer means that the query ran on a reader that had not
        // yet seen the last insert.
        if (r.status != 200 || !results.is_array() || results[0].size() != size_t(k + 1)) {
          failures[t] = "after " + std::to_string(k + 1) + " writes: " + r.body.substr(0, 300);
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // The counts speak for the flush only if the server did open its reader, so the log must not
  // hold this message.
  EXPECT_EQ(server.log().find("Could not open a read-only datastore"), std::string::npos);
  EXPECT_TRUE(server.serving());
}

// The assembled application over a file store and its reader, without sockets.
class QueryCacheThroughRoute : public ::testing::Test {
 protected:
  // The bucket is made through the writer before the reader opens on the same file. Flush tracking
  // has to be switched on by hand here: without it the cache reports no pending writes, and a
  // query would have no reason to commit them for the reader.
  void SetUp() override {
    std::string path = (dir_ / "db.sqlite").string();
    writer_ = datastore::Datastore::open(path, {});
    ASSERT_TRUE(writer_->call(
        datastore::request::CreateBucket{*models::Bucket::deserialize(bucket_body("q"))}));
    auto reader = writer_->open_reader();
    ASSERT_TRUE(reader) << reader.error().debug();
    state_ = std::make_shared<server::ServerState>(*writer_, std::nullopt, "device");
    state_->readers = server::ReaderPool({std::move(*reader)});
    state_->result_cache->enable_flush_tracking();
  }
  // The application and the state are built on the writer, so they are released before it is
  // closed.
  void TearDown() override {
    app_.reset();
    state_.reset();
    writer_->close();
  }
  // Kept apart from SetUp so that a test can first write into the store or change the state. It
  // must run before call(), which uses app_ unchecked.
  void build() {
    auto app = server::build_server(state_, {});
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE((*app)->launch());
    app_ = std::move(*app);
  }
  // Hands a POST straight to the application and returns its status and body. The JSON content
  // type is needed for the query route to match.
  std::pair<int, std::string> call(const std::string& target, const std::string& body) {
    server::http::Headers h;
    h.add("Host", "127.0.0.1:5600");
    h.add("Content-Type", "application/json");
    server::http::Request req("POST", target, std::move(h), body);
    auto r = app_->handle(req);
    return {r.status, r.body};
  }
  size_t entries() const { return state_->result_cache->entry_count(); }

  TempDir dir_;
  std::optional<datastore::Datastore> writer_;
  std::shared_ptr<server::ServerState> state_;
  std::unique_ptr<server::http::App> app_;
};

// Follows the entry count through a series of requests; each expected number builds on the ones
// before, so the order of the steps matters.
TEST_F(QueryCacheThroughRoute, CacheableResultsAreKeptAndSharedAcrossOffsetForms) {
  build();
  const std::vector<std::string> code = {"RETURN = 1;"};
  EXPECT_EQ(call("/api/0/query", query_body({kDay1}, code)).second, "[1.0]");
  EXPECT_EQ(entries(), 1u);
  // 01:00 at offset +01:00 is midnight UTC, so this is day 1 written differently. Keys compare
  // instants, so the entry is found and the count stays at 1.
  EXPECT_EQ(call("/api/0/query",
                 query_body({"2024-01-01T00:00:00+00:00/2024-01-02T01:00:00+01:00"}, code))
                .second,
            "[1.0]");
  EXPECT_EQ(entries(), 1u);
  call("/api/0/query", query_body({kDay1}, {"RETURN = 1;", ""}));  // a trailing newline
  EXPECT_EQ(entries(), 2u);
  // Day 2 is not cached yet, so a form that failed to switch the cache off would show as a third
  // entry.
  for (const char* off : {"?cache=false", "?cache=FALSE", "?cache=no", "?cache=off"}) {
    EXPECT_EQ(call(std::string("/api/0/query") + off, query_body({kDay2}, code)).first, 200);
  }
  EXPECT_EQ(entries(), 2u);
  // A bare parameter leaves the cache on: the same query as in the loop is now stored.
  call("/api/0/query?cache", query_body({kDay2}, code));
  EXPECT_EQ(entries(), 3u);
  // A period that ends now is never cached.
  call("/api/0/query", query_body({"2024-01-01T00:00:00Z/2999-01-01T00:00:00Z"}, code));
  EXPECT_EQ(entries(), 3u);

  // A write into day 1 drops its entries; bucket creation drops all, a 304 nothing.
  auto events = call("/api/0/buckets/q/events",
                     R"([{"timestamp":"2024-01-01T12:00:00Z","duration":1,"data":{}}])");
  EXPECT_EQ(events.first, 200);
  // Both day 1 entries go, the one with the trailing newline too; the day 2 entry stays.
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(call("/api/0/buckets/q", bucket_body("q")).first, 304);
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(call("/api/0/buckets/q2", bucket_body("q2")).first, 200);
  EXPECT_EQ(entries(), 0u);
}

// Day 1 gives 0.5 and is stored as soon as it is computed. Day 2 then divides by zero and fails
// the request, but the stored result remains valid, hence one entry.
TEST_F(QueryCacheThroughRoute, ErrorInALaterPeriodKeepsTheEarlierEntry) {
  ASSERT_TRUE(writer_->call(datastore::request::InsertEvents{
      "q",
      {*models::Event::deserialize(
          R"({"timestamp":"2024-01-01T10:00:00Z","duration":2,"data":{}})")}}));
  ASSERT_TRUE(writer_->call(datastore::request::ForceCommit{}));  // for the reader
  build();
  auto r = call("/api/0/query", query_body({kDay1, kDay2, kDay3}, kInverse));
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, message(R"(MathError(\"Tried to divide by zero!\"))"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(QueryCacheThroughRoute, NoCacheWhenTheServerSwitchesItOff) {
  // The server's switch wins over the request: even cache=true stores nothing.
  state_->cache_enabled = false;
  build();
  EXPECT_EQ(call("/api/0/query?cache=true", query_body({kDay1}, {"RETURN = 1;"})).second, "[1.0]");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(QueryCacheThroughRoute, TimeBudgetStopsBeforeTheFirstPeriodEvenWhenCached) {
  build();
  const std::string body = query_body({kDay1, kDay2, kDay3}, {"RETURN = 1;"});
  EXPECT_EQ(call("/api/0/query", body).second, "[1.0,1.0,1.0]");
  // Zero nanoseconds is a deadline that has already passed, unlike an empty value, which means
  // none. All three results are cached by now, yet the check before the first period still answers
  // 503.
  state_->query_timeout = std::chrono::nanoseconds(0);
  auto r = call("/api/0/query", body);
  EXPECT_EQ(r.first, 503);
  EXPECT_EQ(r.second, message("query stopped before timeperiod 1 of 3: time budget exceeded"));
  state_->query_timeout = std::nullopt;  // a budget of 0 s in the configuration: no deadline
  EXPECT_EQ(call("/api/0/query", body).second, "[1.0,1.0,1.0]");
}

// The first query caches an empty result for day 1. The insert must drop that entry, and the
// second query must commit the pending write before it reads; if either step failed, it would
// still answer with no events.
TEST_F(QueryCacheThroughRoute, FlushLetsTheReaderSeeAWriteOfAnOldPeriod) {
  build();
  const std::string body = query_body({kDay1}, {"RETURN = query_bucket(\"q\");"});
  EXPECT_EQ(call("/api/0/query", body).second, "[[]]");
  auto events = call("/api/0/buckets/q/events",
                     R"([{"timestamp":"2024-01-01T12:00:00Z","duration":1,"data":{}}])");
  ASSERT_EQ(events.first, 200);
  EXPECT_EQ(nlohmann::json::parse(call("/api/0/query", body).second)[0].size(), 1u);
  // The query's flush also marked the write as done, so nothing is pending for day 1 and a later
  // query need not commit again.
  EXPECT_FALSE(state_->result_cache->needs_flush(
      {server::endpoints::TimeRange::of(*models::TimeInterval::parse(kDay1))}));
}

}  // namespace
}  // namespace qx::testing

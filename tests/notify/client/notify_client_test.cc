/*
 * Runs NotifyClient against a local stub server that records requests and gives prepared answers.
 * The tests compare the requests exactly as sent, then the way statuses, bodies, refused
 * connections and timeouts become results or errors. Further tests cover several threads sharing a
 * client, proxy settings, and the lock that allows one client per name and port. Creating a client
 * takes that lock but does not contact the server, so the two can fail separately.
 */
#include "notify/client/notify_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "models/time_text.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_server.h"

namespace qx::notify::client {
namespace {

using models::Json;
using nlohmann::json;
using qx::testing::recorded_header;
using qx::testing::StubServer;

models::Instant at(std::string_view text) { return *models::parse_time_rfc3339(text); }

json answer(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }

json route(std::string method, std::string path, json first_answer) {
  return {{"method", method}, {"path", path}, {"answers", json::array({std::move(first_answer)})}};
}

NotifyClient client_for(const StubServer& server, std::string name = "qx-notify-test") {
  auto client = NotifyClient::create(server.port(), name, std::chrono::seconds(10));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  return std::move(*client);
}

TEST(NotifyClient, RequestForms) {
  // Client locks are files below the data directory. The temporary root keeps them out of the
  // user's own, and it is declared first so that it outlives the client.
  qx::testing::TempRoots roots;
  StubServer server(json{{"default", answer(200, json::array())}});
  ASSERT_TRUE(server.started());
  auto client = client_for(server);
  EXPECT_EQ(client.baseurl(), "http://127.0.0.1:" + std::to_string(server.port()));

  // The two events cover both forms: without an id it is sent as null, and a span of 1500 ms is
  // sent as 1.5 seconds. The data keys are given as b, a and arrive sorted.
  models::Event plain;
  plain.timestamp = at("2024-01-01T00:00:00.001500Z");
  plain.data = Json{{"b", 1}, {"a", "x"}};
  models::Event with_id = plain;
  with_id.id = 7;
  with_id.timestamp = at("2024-01-01T00:00:00Z");
  with_id.duration = models::Span::from_millis(1500);

  struct Case {
    std::function<bool()> call;
    std::string method, target, body;
  };
  auto ok = [](const auto& result) { return result.has_value(); };
  const std::string host = client.hostname();
  // The order counts, since case i is compared with request i. In the settings and bucket names
  // further down, a slash becomes %2F so that it cannot start a new path segment. A name of just
  // ".." has its dots encoded too, because a URL parser would otherwise treat it as a step up; in
  // "../x" the encoded slash is enough.
  std::vector<Case> cases = {
      {[&] { return ok(client.heartbeat("b", plain, 10.0)); }, "POST",
       "/api/0/buckets/b/heartbeat?pulsetime=10",
       R"({"id":null,"timestamp":"2024-01-01T00:00:00.001500Z","duration":0.0,"data":{"a":"x","b":1}})"},
      {[&] { return ok(client.heartbeat("b", with_id, 0.5)); }, "POST",
       "/api/0/buckets/b/heartbeat?pulsetime=0.5",
       R"({"id":7,"timestamp":"2024-01-01T00:00:00Z","duration":1.5,"data":{"a":"x","b":1}})"},
      {[&] {
         // The text is split at each newline, so a final newline leaves an empty last line and an
         // empty text is one empty line. A carriage return stays in its line.
         return ok(client.query("a;\nb;\n",
                                {{at("2024-01-01T00:00:00Z"), at("2024-01-01T01:00:00.5Z")}}));
       },
       "POST", "/api/0/query",
       R"({"query":["a;","b;",""],"timeperiods":["2024-01-01T00:00:00+00:00/2024-01-01T01:00:00.500+00:00"]})"},
      {[&] { return ok(client.query("", {})); }, "POST", "/api/0/query",
       R"({"query":[""],"timeperiods":[]})"},
      {[&] { return ok(client.query("x\r\ny", {})); }, "POST", "/api/0/query",
       R"({"query":["x\r","y"],"timeperiods":[]})"},
      {[&] { return ok(client.create_bucket("qx-notify_h", "app.qx-notify.status")); }, "POST",
       "/api/0/buckets/qx-notify_h",
       R"({"id":"qx-notify_h","type":"app.qx-notify.status","client":"qx-notify-test","hostname":)" +
           json(host).dump() +
           R"(,"created":null,"data":{},"metadata":{"start":null,"end":null},"events":null,"last_updated":null})"},
      {[&] { return ok(client.get_setting("classes")); }, "GET", "/api/0/settings/classes", ""},
      // A name from outside stays one path segment.
      {[&] { return ok(client.get_setting("a/b?c#d e")); }, "GET",
       "/api/0/settings/a%2Fb%3Fc%23d%20e", ""},
      {[&] { return ok(client.get_setting("..")); }, "GET", "/api/0/settings/%2E%2E", ""},
      {[&] { return ok(client.heartbeat("../x", plain, 1)); }, "POST",
       "/api/0/buckets/..%2Fx/heartbeat?pulsetime=1", "*"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].call();  // the answers do not matter here
    auto requests = server.requests();
    // One call makes exactly one request, so there is no probing or retry, and the last recorded
    // request belongs to this case.
    ASSERT_EQ(requests.size(), i + 1) << i;
    const auto& r = requests.back();
    EXPECT_EQ(r["method"], cases[i].method) << i;
    EXPECT_EQ(r["target"], cases[i].target) << i;
    if (cases[i].body != "*") {
      EXPECT_EQ(r["body"], cases[i].body) << i;
    }
    EXPECT_EQ(recorded_header(r, "Content-Type"),
              cases[i].method == "POST" ? "application/json" : "")
        << i;
    EXPECT_EQ(recorded_header(r, "Authorization"), "") << i;
    EXPECT_EQ(recorded_header(r, "Host"), "127.0.0.1:" + std::to_string(server.port())) << i;
  }
}

TEST(NotifyClient, AnswersAndStatuses) {
  qx::testing::TempRoots roots;
  json info = {{"hostname", "h"},
               {"version", "v0.1"},
               {"testing", true},
               {"device_id", "d"},
               {"profile", "default"}};
  // The extra "profile" in the info is ignored. A setting of null is a value and not an error, and
  // 304 for a bucket that exists counts as success. "broken" uses "body" to send raw text, as it
  // has to be invalid JSON.
  StubServer server(
      json{{"routes",
            {route("GET", "/api/0/info", answer(200, info)),
             route("GET", "/api/0/settings/never", answer(200, nullptr)),
             route("GET", "/api/0/settings/locked",
                   answer(401, {{"message", "Missing or invalid API key."}})),
             route("GET", "/api/0/settings/broken", {{"status", 200}, {"body", "{\"a\":1} x"}}),
             route("POST", "/api/0/query", answer(200, json::array({1, {{"a", 2}}}))),
             route("POST", "/api/0/buckets/exists", answer(304, nullptr)),
             route("POST", "/api/0/buckets/gone/heartbeat",
                   answer(404, {{"message", "The requested bucket 'gone' does not exist"}})),
             route("POST", "/api/0/buckets/failing", answer(500, {{"message", "disk full"}}))}}});
  ASSERT_TRUE(server.started());
  auto client = client_for(server);

  auto got = client.get_info();
  ASSERT_TRUE(got.has_value()) << error_text(got.error());
  EXPECT_EQ(*got, (Info{"h", "v0.1", true, "d"}));
  EXPECT_EQ(client.get_setting("never").value(), Json(nullptr));
  auto q = client.query("x", {});
  ASSERT_TRUE(q.has_value()) << error_text(q.error());
  ASSERT_EQ(q->size(), 2u);
  EXPECT_TRUE(models::json_equal((*q)[1], Json{{"a", 2}}));
  EXPECT_TRUE(client.create_bucket("exists", "t").has_value());

  auto locked = client.get_setting("locked");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().status_code(), 401);
  // The text joins the status, the address and, after the colon, the "message" from the answer's
  // body.
  EXPECT_EQ(error_text(locked.error()), "HTTP status client error (401 Unauthorized) for url (" +
                                            client.baseurl() +
                                            "/api/0/settings/locked): Missing or invalid API key.");
  auto gone = client.heartbeat("gone", models::Event{}, 1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().status_code(), 404);
  EXPECT_EQ(gone.error().cause, "The requested bucket 'gone' does not exist");
  auto failing = client.create_bucket("failing", "t");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().status_code(), 500);
  // No route: the stub answers 404, so info and queries fail on the status, not the body.
  EXPECT_EQ(client.heartbeat("exists", models::Event{}, 1).error().status_code(), 404);

  auto broken = client.get_setting("broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, qx::client::RequestErrorKind::kDecode);
  // The object ends at column 7 and the stray x stands at column 9.
  EXPECT_EQ(broken.error().cause, "trailing characters at line 1 column 9");
}

TEST(NotifyClient, CallsFromSeveralThreadsAtOnce) {
  qx::testing::TempRoots roots;
  StubServer server(json{{"default", {{"status", 200}, {"json", {1, 2}}, {"delay", 0.05}}}});
  ASSERT_TRUE(server.started());
  auto client = client_for(server);
  std::atomic<int> ok{0};
  auto started = std::chrono::steady_clock::now();
  {
    // The threads join when this vector goes out of scope, so the count is complete when it is
    // read below. Twelve answers of 50 ms would take at least 600 ms one after another; four
    // callers with three calls each need about 150 ms if the shared client lets them overlap.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          if (client.query("x", {}).has_value()) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 12);
  EXPECT_EQ(server.requests().size(), 12u);
  // The stub answers each connection on its own thread: four callers overlap.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(12 * 50));
}

TEST(NotifyClient, QueryAnswerMustBeAnArray) {
  qx::testing::TempRoots roots;
  StubServer server(json{{"default", answer(200, {{"a", 1}})}});
  ASSERT_TRUE(server.started());
  // The status is 200, so it is the shape of the body that makes this fail.
  auto q = client_for(server).query("x", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().cause, "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(NotifyClient, InfoForms) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Info may come as an object or as an array in field order, and unknown fields are skipped. The
  // columns show where reading stopped: a missing field is noticed at the closing brace, character
  // 41, and a duplicate one at the end of its second key, character 26.
  const Case cases[] = {
      {R"({"hostname":"h","version":"v","testing":false,"device_id":"d","x":[1]})", "ok"},
      {R"(["h","v",false,"d"])", "ok"},
      {R"({"message":"Missing or invalid API key."})",
       "missing field `hostname` at line 1 column 41"},
      {R"({"hostname":"h","hostname":"i"})", "duplicate field `hostname` at line 1 column 26"},
      {R"(["h","v",false])",
       "invalid length 3, expected struct Info with 4 elements at line 1 column 15"},
      {R"("h")", "invalid type: string \"h\", expected struct Info at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto info = read_info(c.body);
    EXPECT_EQ(info ? "ok" : info.error().message, c.outcome) << c.body;
  }
}

TEST(NotifyClient, NoServerConstructsButEveryCallFails) {
  qx::testing::TempRoots roots;
  auto client = NotifyClient::create(qx::testing::free_port(), "qx-notify-test");
  ASSERT_TRUE(client.has_value());
  // ASSERT inside a lambda leaves the lambda and not the test, so the remaining calls are still
  // tried.
  auto expect_connect = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_connect()) << result.error().debug();
  };
  expect_connect(client->get_info());
  expect_connect(client->get_setting("x"));
  expect_connect(client->query("x", {}));
  expect_connect(client->create_bucket("b", "t"));
  expect_connect(client->heartbeat("b", models::Event{}, 1));
}

TEST(NotifyClient, SlowAnswerTimesOut) {
  qx::testing::TempRoots roots;
  StubServer server(json{{"default", {{"hang", true}}}});
  ASSERT_TRUE(server.started());
  auto client =
      NotifyClient::create(server.port(), "qx-notify-test", std::chrono::milliseconds(300));
  ASSERT_TRUE(client.has_value());
  auto info = client->get_info();
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().is_timeout()) << info.error().debug();
}

TEST(NotifyClient, ProxiesNeverSeeLoopbackRequests) {
  qx::testing::TempRoots roots;
  StubServer server(json{{"default", answer(200, nullptr)}});
  StubServer proxy(json{{"default", answer(200, nullptr)}});
  ASSERT_TRUE(server.started() && proxy.started());
  // Set before the client is created, so that settings read at creation would take effect as well.
  qx::testing::ScopedEnv http("http_proxy", proxy.base_url().c_str());
  qx::testing::ScopedEnv all("ALL_PROXY", proxy.base_url().c_str());
  auto client = client_for(server);
  EXPECT_TRUE(client.get_setting("x").has_value());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(NotifyClient, OneClientPerNameAndPort) {
  qx::testing::TempRoots roots;
  // The first client lives in a child process, because the lock has to hold between processes. No
  // server is needed for this.
  pid_t holder = qx::testing::hold_in_child([] { return NotifyClient::create(5600, "qx-notify"); });
  ASSERT_GT(holder, 0);
  auto second = NotifyClient::create(5600, "qx-notify");
  // The ASSERT below would leave the test with the child still running, so the child is ended
  // first if the lock did not hold.
  if (second.has_value()) qx::testing::kill_child(holder);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "Another instance is already running");
  ASSERT_TRUE(second.error().lock.has_value());
  // Another name or port is another lock.
  EXPECT_TRUE(NotifyClient::create(5600, "qx-notify-checkin").has_value());
  EXPECT_TRUE(NotifyClient::create(5666, "qx-notify").has_value());
  qx::testing::kill_child(holder);
  // The lock ends with the process that held it, even one that was killed. The file itself stays
  // behind, as the next check shows, so its presence does not mean that a client is running.
  EXPECT_TRUE(NotifyClient::create(5600, "qx-notify").has_value());
  EXPECT_TRUE(std::filesystem::exists(roots.data() / "quorvix" / "client_locks" /
                                      "qx-notify-at-127.0.0.1-on-5600"));
}

}  // namespace
}  // namespace qx::notify::client

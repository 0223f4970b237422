// The service end to end: qx-notify against the stub server on a private notification bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/notify/curl_call.h"
#include "tests/notify/program.h"
#include "tests/notify/service_process.h"
#include "tests/support/loopback.h"
#include "tests/support/notification_bus.h"
#include "tests/support/process_resources.h"
#include "tests/support/spawn.h"
#include "tests/support/stub_server.h"

namespace qx::notify::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using qx::testing::NotificationBus;
using qx::testing::StubServer;

// The service gets this name through QX_TEST_HOSTNAME and the stub reports it as its own. Several
// tests spell it out inside the bucket id "qx-notify_test-box", so changing it means changing
// those paths too.
constexpr const char* kHost = "test-box";

json info_route() {
  return {{"method", "GET"},
          {"path", "/api/0/info"},
          {"answers",
           {{{"json",
              {{"hostname", kHost}, {"version", "v0"}, {"testing", false}, {"device_id", "d"}}}}}}};
}

// `answer` is one stub answer, such as {"json", ...} alone or a "status" with a "json" body. The
// inner braces wrap it into a list of one, the shape that "answers" has in each route here.
json setting_route(const json& answer) {
  return {{"method", "GET"}, {"path", "/api/0/settings/qx-notify"}, {"answers", {answer}}};
}

// A day without tracked time, so check-ins find nothing to send.
json empty_day_route() {
  return {
      {"method", "POST"},
      {"path", "/api/0/query"},
      {"answers", {{{"json", json::array({{{"duration", 0}, {"cat_events", json::array()}}})}}}}};
}

// Unlike the two servers below, this one has no "default" entry: it describes just the info,
// setting and query routes. It serves the start-up tests, where the setting's answer is what
// varies.
json server_with_setting(const json& answer) {
  return {{"routes", {info_route(), setting_route(answer), empty_day_route()}}};
}

// The default answer of 200 with {} covers the paths without a route, among them the bucket
// creations and heartbeats. With http_port at 0 the service logs "HTTP notification server
// disabled", the line wait_started looks for, so a changed port here would break the tests that
// wait on it.
json enabled_server(json extra_routes = json::array()) {
  json routes = {info_route(), setting_route({{"json",
                                               {{"enabled", true},
                                                {"hourly_checkins", true},
                                                {"new_day_greetings", false},
                                                {"server_monitoring", true},
                                                {"http_port", 0}}}})};
  for (auto& r : extra_routes) routes.push_back(r);
  routes.push_back(empty_day_route());
  return {{"routes", routes}, {"default", {{"status", 200}, {"json", json::object()}}}};
}

// A server whose setting turns on only the notify endpoint, on `port`.
json endpoint_server(uint16_t port) {
  // Everything but the endpoint is switched off, so that the tests can read the printed output for
  // what their own posts caused.
  json routes = {info_route(),
                 setting_route({{"json",
                                 {{"enabled", true},
                                  {"hourly_checkins", false},
                                  {"new_day_greetings", false},
                                  {"server_monitoring", false},
                                  {"productivity_score", false},
                                  {"http_port", port}}}}),
                 empty_day_route()};
  return {{"routes", routes}, {"default", {{"status", 200}, {"json", json::object()}}}};
}

std::filesystem::path lease_file(const NotifyHome& home) {
  return home.data() / "quorvix" / "qx-notify" / "lease.json";
}

// Matches by prefix, so a bucket's path also finds the heartbeats sent below it. A recorded
// request without a path counts as "" and is left out for the prefixes used here.
std::vector<json> requests_to(const StubServer& stub, const std::string& path_prefix) {
  std::vector<json> out;
  for (auto& r : stub.requests()) {
    if (r.value("path", "").rfind(path_prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

class Service : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    // The first entry points the service at the private bus instead of the session bus of whoever
    // runs the tests; the second fixes the host name that the lease and the bucket id are compared
    // with.
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), std::string("QX_TEST_HOSTNAME=") + kHost};
  }
  std::vector<std::string> start_args(const StubServer& stub) const {
    return {"--port", std::to_string(stub.port()), "start"};
  }
  // Started and past its start-up: the last start-up line is logged.
  void wait_started(ServiceProcess& service) {
    // Only works against a stub whose setting has http_port 0. A failed ASSERT leaves just this
    // helper: the failure is recorded, but the calling test runs on.
    ASSERT_TRUE(service.wait_for_err("HTTP notification server disabled", 20s)) << service.err();
  }
  // The service printing its notifications, against a stub that turns on only its endpoint
  // (on a free port), once that port accepts.
  void start_with_endpoint() {
    // The port has to be picked before the stub exists, because the service learns it from the
    // setting the stub serves.
    endpoint_ = qx::testing::free_port();
    stub_.emplace(endpoint_server(endpoint_));
    // This returns from the helper alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop before they use an empty service_ or a port nobody listens on.
    ASSERT_TRUE(stub_->started());
    service_.emplace(
        home_,
        std::vector<std::string>{"--port", std::to_string(stub_->port()), "--output-only", "start"},
        env());
    ASSERT_TRUE(qx::testing::wait_for_port(endpoint_, 20s)) << service_->err();
  }

  // Members are destroyed in reverse order, so service_ goes before the stub, the bus and the home
  // it was started with. Keep service_ last.
  NotifyHome home_;
  NotificationBus bus_;
  uint16_t endpoint_ = 0;
  std::optional<StubServer> stub_;
  std::optional<ServiceProcess> service_;
};

TEST_F(Service, LeaseHeartbeatsAndAStopBySignal) {
  StubServer stub(enabled_server());
  ASSERT_TRUE(stub.started());
  ServiceProcess service(home_, start_args(stub), env());
  wait_started(service);

  auto text = qx::testing::read_file(lease_file(home_));
  // With exceptions turned off, text that does not parse gives a discarded value, which
  // is_object() then reports along with the text itself.
  auto lease = json::parse(text, nullptr, false);
  ASSERT_TRUE(lease.is_object()) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(lease["capability"], "qx-notify");
  EXPECT_EQ(lease["owner"],
            (json{{"process", "qx-notify"}, {"pid", service.pid()}, {"hostname", kHost}}));
  EXPECT_EQ(lease["heartbeat"]["expiry_after_seconds"], 120);
  EXPECT_TRUE(lease["delivery_receipt"]["last_payload"].is_null());

  // The first heartbeat at once, the next 5 s later.
  std::this_thread::sleep_for(5500ms);
  // Beats fall at 0 and 5 s and the next is due at 10 s. Reading 5.5 s after wait_started
  // therefore finds exactly two, as long as that wait ended within about 4.5 s of the first beat.
  auto beats = requests_to(stub, "/api/0/buckets/qx-notify_test-box/heartbeat");
  // An ASSERT, because beats[1] is indexed below.
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0]["query"], "pulsetime=10");
  EXPECT_NEAR(beats[1]["time"].get<double>() - beats[0]["time"].get<double>(), 5.0, 0.5);
  auto event = json::parse(beats[1]["body"].get<std::string>());
  EXPECT_EQ(event["duration"], 0.0);
  // "dismissed" must be null, not 0, while the other two counts start as real zeros.
  EXPECT_EQ(event["data"]["counts"]["checkin"],
            (json{{"dismissed", nullptr}, {"forwarded", 0}, {"shown", 0}}));
  EXPECT_EQ(event["data"]["enabled"], true);
  EXPECT_EQ(event["data"]["output_only"], false);
  EXPECT_EQ(event["data"]["schema_version"], 1);
  // The prefix takes in the heartbeat paths as well: two creations and two heartbeats make the
  // four requests expected next. The first of them is a creation, which is why buckets[0] is
  // parsed for the type.
  auto buckets = requests_to(stub, "/api/0/buckets/qx-notify_test-box");
  EXPECT_EQ(buckets.size(), 4u);  // a creation before every heartbeat
  auto created = json::parse(buckets[0]["body"].get<std::string>());
  EXPECT_EQ(created["type"], "app.qx-notify.status");

  service.signal(SIGTERM);
  // Status 0 shows that the service handled the signal and left by itself; a process ended by the
  // signal gives -1, as the SIGKILL test below expects.
  EXPECT_EQ(service.wait(5s), 0) << service.err();
  const std::string err = service.err();
  EXPECT_EQ(count_of(err,
                     "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful "
                     "shutdown..."),
            1u);
  EXPECT_EQ(count_of(err, "Shutdown complete"), 1u);
  EXPECT_NE(err.find("Notification worker thread stopped"), std::string::npos);
  // A clean stop takes the lease away with it.
  EXPECT_FALSE(std::filesystem::exists(lease_file(home_)));
}

TEST_F(Service, EachTerminationSignalStopsItAndTwoAtOnceStopItOnce) {
  struct Case {
    std::vector<int> signals;
    // How often the "Received interrupt signal" line is expected: once for each signal sent,
    // although the shutdown itself must complete just once.
    std::size_t handler_lines;
  };
  // The pair uses two different signals on purpose. Two pending signals of the same number can
  // merge into one, which would make the count of 2 unreliable.
  const Case cases[] = {{{SIGINT}, 1}, {{SIGHUP}, 1}, {{SIGINT, SIGTERM}, 2}};
  for (const auto& c : cases) {
    // Each case has its own home, not the fixture's, so a lease left by one case cannot affect the
    // next.
    NotifyHome home;
    StubServer stub(enabled_server());
    ASSERT_TRUE(stub.started());
    ServiceProcess service(home, start_args(stub), env());
    ASSERT_TRUE(service.wait_for_err("HTTP notification server disabled", 20s));
    for (int sig : c.signals) service.signal(sig);
    EXPECT_EQ(service.wait(5s), 0) << service.err();
    const std::string err = service.err();
    EXPECT_EQ(count_of(err, "Received interrupt signal"), c.handler_lines) << err;
    EXPECT_EQ(count_of(err, "Shutdown complete"), 1u) << err;
    EXPECT_FALSE(std::filesystem::exists(lease_file(home)));
  }
}

TEST_F(Service, OutputOnlyWithNoTrackedTimePrintsNothingAndCountsNothing) {
  StubServer stub(enabled_server());
  ASSERT_TRUE(stub.started());
  ServiceProcess service(home_, {"--port", std::to_string(stub.port()), "--output-only", "start"},
                         env());
  wait_started(service);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(5s), 0) << service.err();
  // Shows that the check-ins were attempted, so the empty output below comes from a day without
  // time and not from a service stopped too early.
  EXPECT_NE(service.err().find("Sending initial checkins (batched)"), std::string::npos);
  EXPECT_EQ(service.out(), "");
  auto beats = requests_to(stub, "/api/0/buckets/qx-notify_test-box/heartbeat");
  ASSERT_FALSE(beats.empty());
  auto data = json::parse(beats[0]["body"].get<std::string>())["data"];
  EXPECT_EQ(data["output_only"], true);
  EXPECT_EQ(data["counts"]["checkin"]["forwarded"], 0);
}

TEST_F(Service, AFailingHeartbeatWarnsOncePerCycleAndResumes) {
  // The bucket creation answers 500 the first time and 200 after that. The first cycle thus fails
  // before its heartbeat is sent, and the second, 5 s later, gets through.
  StubServer stub(enabled_server(json::array(
      {{{"method", "POST"},
        {"path", "/api/0/buckets/qx-notify_test-box"},
        {"answers", {{{"status", 500}, {"json", {{"message", "down"}}}}, {{"status", 200}}}}}})));
  ASSERT_TRUE(stub.started());
  ServiceProcess service(home_, start_args(stub), env());
  wait_started(service);
  std::this_thread::sleep_for(5500ms);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(5s), 0);
  EXPECT_EQ(count_of(service.err(),
                     "WARN qx_notify::telemetry] Failed to send liveness heartbeat: "
                     "HTTP status server error (500 Internal Server Error)"),
            1u)
      << service.err();
  // One heartbeat, not two: the cycle whose creation failed sent none, and the one at 5 s did.
  EXPECT_EQ(requests_to(stub, "/api/0/buckets/qx-notify_test-box/heartbeat").size(), 1u);
}

TEST_F(Service, ASecondStartIsRefusedACheckinBesideItIsNot) {
  StubServer stub(enabled_server());
  ASSERT_TRUE(stub.started());
  ServiceProcess service(home_, start_args(stub), env());
  wait_started(service);
  // Same home and same server port as the running service. The test with two services below shows
  // that the same home with another port is accepted.
  ProgramRun second = home_.run(start_args(stub), env());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: Failed to create client: Another instance is already running"),
            std::string::npos)
      << second.err;
  ProgramRun checkin = home_.run({"--port", std::to_string(stub.port()), "checkin"}, env());
  EXPECT_EQ(checkin.status, 0) << checkin.err;
  // The check-in ran and ended beside the service without removing the service's lease.
  EXPECT_TRUE(std::filesystem::exists(lease_file(home_)));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(5s), 0);
}

TEST_F(Service, TwoServicesOfOneUserKeepTheOthersLeaseAndAKillLeavesIt) {
  // Two stubs give two ports, which lets both services start in one home. They still share a
  // single lease file.
  StubServer stub_a(enabled_server());
  StubServer stub_b(enabled_server());
  ASSERT_TRUE(stub_a.started() && stub_b.started());
  ServiceProcess a(home_, start_args(stub_a), env(), "a");
  wait_started(a);
  ServiceProcess b(home_, start_args(stub_b), env(), "b");
  wait_started(b);
  // The second service has written the lease by now, so the first must leave the file in place
  // when it stops, since the owner in it is no longer itself.
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(5s), 0);
  auto lease = json::parse(qx::testing::read_file(lease_file(home_)), nullptr, false);
  ASSERT_TRUE(lease.is_object());
  EXPECT_EQ(lease["owner"]["pid"], b.pid());
  // SIGKILL cannot be caught, so no shutdown code runs and the lease stays behind.
  b.signal(SIGKILL);
  EXPECT_EQ(b.wait(5s), -1);
  EXPECT_TRUE(std::filesystem::exists(lease_file(home_)));
}

TEST_F(Service, StartUpTable) {
  StubServer stub_null(server_with_setting({{"json", nullptr}}));
  StubServer stub_yes(server_with_setting({{"json", "yes"}}));
  StubServer stub_401(server_with_setting({{"status", 401}, {"json", {{"message", "no key"}}}}));
  StubServer stub_on(enabled_server());
  for (auto* s : {&stub_null, &stub_yes, &stub_401, &stub_on}) ASSERT_TRUE(s->started());
  // Nothing is started on this port, so connections to it are refused.
  const uint16_t down = qx::testing::free_port();
  struct Case {
    const char* name;
    uint16_t port;
    std::string config;  // empty: no file
    const char* command;
    int status;
    // Each text must occur somewhere in the error output; their order is not checked.
    std::vector<std::string> lines;
  };
  // Between them the cases show which source decides. A setting from the server wins over the
  // local file, as when enabled = false locally still loads the server's configuration. A setting
  // that is malformed or answered with 401 falls back to the local file, and "Notifications
  // disabled" with status 0 is then the normal end. A local file that does not parse is fatal.
  const Case cases[] = {
      {"no config",
       stub_null.port(),
       "",
       "checkin",
       0,
       {"Config file not found at", "Default configuration saved to",
        "Notifications disabled; set enabled = true in qx-notify settings to opt in"}},
      {"config does not parse",
       stub_null.port(),
       "enabled = [",
       "checkin",
       1,
       {"Fatal error: Failed to parse config file"}},
      {"setting enables",
       stub_on.port(),
       "enabled = false\n",
       "checkin",
       0,
       {"Loaded configuration from Quorvix settings API (overrides local TOML)"}},
      {"setting is a text",
       stub_yes.port(),
       "enabled = false\n",
       "checkin",
       0,
       {"WARN qx_notify] Server qx-notify config is malformed, falling back to local config",
        "Notifications disabled"}},
      {"setting answers 401",
       stub_401.port(),
       "enabled = false\n",
       "checkin",
       0,
       {"WARN qx_notify] No qx-notify config on server (using local TOML): HTTP status client "
        "error (401 Unauthorized)",
        "Notifications disabled"}},
      {"server down at checkin",
       down,
       "enabled = true\n",
       "checkin",
       1,
       {"Fatal error: error sending request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyHome home;
    if (!c.config.empty()) {
      std::filesystem::create_directories(home.config_file().parent_path());
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the program starts.
      std::ofstream(home.config_file()) << c.config;
    }
    const auto began = std::chrono::steady_clock::now();
    ProgramRun r = home.run({"--port", std::to_string(c.port), c.command}, env());
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // Only `start` waits for the server. A check-in with the server down must fail at once, which
    // the 5 s limit below also holds it to: the full set of pauses would take 15 s.
    EXPECT_EQ(r.err.find("not ready"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(std::filesystem::exists(lease_file(home)));
  }
}

TEST_F(Service, StartWaitsForTheServerAndGoesOnWhenItComesUp) {
  const uint16_t port = qx::testing::free_port();
  ServiceProcess service(home_, {"--port", std::to_string(port), "start"}, env());
  // Attempts at 0, 1 and 3 s fail; the server comes up in the third pause (3 to 7 s).
  ASSERT_TRUE(service.wait_for_err("(attempt 3/5)", 10s)) << service.err();
  // Binds the port the service has been trying all along. The null setting leaves notifications
  // disabled, so once the server answers the service ends by itself with status 0, and no signal
  // is needed.
  StubServer stub(port, server_with_setting({{"json", nullptr}}));
  ASSERT_TRUE(stub.started());
  EXPECT_EQ(service.wait(10s), 0) << service.err();
  const std::string err = service.err();
  // Exactly three: the attempts at 0, 1 and 3 s failed and the one at 7 s found the server.
  EXPECT_EQ(count_of(err, "Quorvix server not ready"), 3u) << err;
  EXPECT_NE(err.find("WARN qx_notify] Quorvix server not ready (attempt 1/5): error sending "
                     "request for url (http://127.0.0.1:" +
                     std::to_string(port) + "/api/0/info): "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Couldn't connect to server; retrying in 1s"), std::string::npos);
  EXPECT_NE(err.find("(attempt 3/5)"), std::string::npos);
  EXPECT_NE(err.find("retrying in 4s"), std::string::npos);
  EXPECT_NE(err.find("Notifications disabled"), std::string::npos);
}

TEST_F(Service, ASignalEndsTheWaitForTheServer) {
  const uint16_t port = qx::testing::free_port();
  ServiceProcess service(home_, {"--port", std::to_string(port), "start"}, env());
  ASSERT_TRUE(service.wait_for_err("(attempt 1/5)", 10s)) << service.err();
  service.signal(SIGINT);
  // During this wait a signal still ends the process outright, unlike the graceful stop with
  // status 0 once it has started. The limit of 2 s is well short of the remaining pauses.
  EXPECT_EQ(service.wait(2s), -1) << service.err();  // ended by the signal
}

TEST_F(Service, StartGivesUpAfterFiveAttempts) {
  const uint16_t port = qx::testing::free_port();
  const auto began = std::chrono::steady_clock::now();
  // No subcommand is given here, and the program behaves as with `start`.
  ProgramRun r = home_.run({"--port", std::to_string(port)}, env());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 1);
  // Five attempts have four pauses between them. The fifth failure is reported as the final error
  // instead of another "not ready" line.
  EXPECT_EQ(count_of(r.err, "Quorvix server not ready"), 4u) << r.err;
  for (const char* pause :
       {"retrying in 1s", "retrying in 2s", "retrying in 4s", "retrying in 8s"}) {
    EXPECT_NE(r.err.find(pause), std::string::npos) << pause;
  }
  EXPECT_NE(r.err.find("Error: Quorvix server unavailable after 5 startup attempts"),
            std::string::npos);
  // The pauses add up to 1 + 2 + 4 + 8 = 15 s.
  EXPECT_GE(took, 15s);
}

TEST_F(Service, TheNotifyEndpointDeliversAPost) {
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  ServiceProcess& service = *service_;
  const uint16_t port = endpoint_;

  EXPECT_EQ(post_notify(port, R"({"title":"Hello","message":"From a script","sender":"me"})"),
            "200");
  // Browsers add an Origin header to posts from web pages, and such a request is refused with 403.
  // A Host that is not the endpoint's own gets 400 in the next check.
  EXPECT_EQ(post_notify(port, R"({"title":"Web","message":"x"})", "-H 'Origin: https://a.example'"),
            "403");
  EXPECT_EQ(post_notify(port, R"({"title":"Host","message":"x"})", "-H 'Host: evil.example'"),
            "400");
  // The 200 above means the notification was queued, not yet printed, so the output is polled for
  // up to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (service.out().find("Hello") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string out = service.out();
  // Cuts out the one printed JSON line: from where its object begins up to the next line break.
  auto line = out.substr(out.find("{\"app\""));
  line = line.substr(0, line.find('\n'));
  auto shown = json::parse(line, nullptr, false);
  EXPECT_EQ(shown["title"], "Hello") << out;
  EXPECT_EQ(shown["sender"], "me");
  EXPECT_EQ(shown["message"], "From a script");
  // The refused post must leave no trace in the output.
  EXPECT_EQ(out.find("Web"), std::string::npos);
  EXPECT_NE(service.err().find("Successfully queued HTTP notification request from \"me\": Hello"),
            std::string::npos);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(5s), 0) << service.err();
  EXPECT_NE(service.err().find("HTTP server thread stopped"), std::string::npos);
}

TEST_F(Service, CheckinSubcommandsPrintTheDay) {
  // A tracked day of 5400 s: 3600 s under Work > Programming and 1800 s under Media. These become
  // the "1h" and "30m" in the messages below. The detailed form lists Work with the time of its
  // subcategory and then the subcategory itself, so the same hour shows twice.
  const json day =
      json::array({{{"duration", 5400},
                    {"cat_events",
                     {{{"duration", 3600}, {"data", {{"$category", {"Work", "Programming"}}}}},
                      {{"duration", 1800}, {"data", {{"$category", {"Media"}}}}}}}}});
  struct Case {
    std::string command;
    json query_answer;  // the stub's answer to every query
    int status;
    std::string title;  // of the printed line; empty: none
    std::string message;
  };
  const Case cases[] = {
      {"checkin",
       {{"json", day}},
       0,
       "Time today",
       "- \U0001F4BC Work: 1h\n- \U0001F4F1 Media: 30m"},
      {"checkin-detailed",
       {{"json", day}},
       0,
       "Detailed Time Summary",
       "- \U0001F4BC Work: 1h\n- \U0001F4CA Work > Programming: 1h\n- \U0001F4F1 Media: 30m"},
      {"checkin", {{"status", 500}, {"json", {{"message", "boom"}}}}, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json routes = {info_route(),
                   setting_route({{"json", {{"enabled", true}}}}),
                   {{"method", "POST"}, {"path", "/api/0/query"}, {"answers", {c.query_answer}}}};
    StubServer stub({{"routes", routes}, {"default", {{"status", 200}, {"json", nullptr}}}});
    ASSERT_TRUE(stub.started());
    ProgramRun run =
        home_.run({"--port", std::to_string(stub.port()), "--output-only", c.command}, env());
    EXPECT_EQ(run.status, c.status) << run.err;
    // An empty title marks the case whose query fails. It prints no notification to parse, so the
    // server's own message is looked for in the error output instead.
    if (c.title.empty()) {
      EXPECT_NE(run.err.find("boom"), std::string::npos) << run.err;
      continue;
    }
    // Takes the first line alone, or the whole output if it has no line break.
    auto shown = json::parse(run.out.substr(0, run.out.find('\n')), nullptr, false);
    EXPECT_EQ(shown["title"], c.title) << run.out;
    EXPECT_EQ(shown["message"], c.message) << run.out;
  }
}

TEST_F(Service, TheNotifyEndpointAnswersUnreadableRequestsAndGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  const uint16_t port = endpoint_;
  const std::string host = "Host: 127.0.0.1\r\n";
  // Each of these must be refused: a request line without a version, an unsupported version, a NUL
  // inside the path, a length together with chunked encoding, and two lengths that disagree. The
  // `s` suffix on the third keeps the text after the NUL, which a plain literal would lose. The
  // first never sends the blank line that ends the headers, so the reply must not wait for one.
  const std::string requests[] = {
      "POST /notify\r\n",  // HTTP/0.9
      "POST /notify HTTP/0.9\r\n" + host + "\r\n",
      "POST /no\0tify HTTP/1.1\r\n"s + host + "\r\n",
      "POST /notify HTTP/1.1\r\n" + host +
          "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /notify HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    // A raw socket sends the bytes exactly as written, which an HTTP client would not do for
    // requests this malformed.
    const int fd = qx::testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qx::testing::send_all(fd, request));
    const auto reply = qx::testing::receive_to_end(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.text;
    EXPECT_NE(reply.text.find("\r\nConnection: close\r\n"), std::string::npos) << reply.text;
    EXPECT_TRUE(reply.text.ends_with("\r\n\r\nBad Request")) << reply.text;
    // The service has to close the connection itself, as its header announces. After a request it
    // could not read, it cannot tell where the next one would begin.
    EXPECT_TRUE(reply.closed);
    // A normal post after each bad request shows that the endpoint is still serving.
    EXPECT_EQ(post_notify(port, R"({"title":"T","message":"M"})"), "200");
  }
}

TEST_F(Service, OutOfDescriptorsTheNotifyEndpointWaitsQuietlyAndServesAgain) {
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  ServiceProcess& service = *service_;
  const uint16_t port = endpoint_;
  const auto starved = qx::testing::starve_of_descriptors(service.pid(), port, 2s);
  // Without this the limits below could pass simply because the service never ran out of
  // descriptors.
  ASSERT_TRUE(starved.starved) << service.err();
  // Retrying at once would keep a core busy and write a line each time.
  EXPECT_LT(starved.cpu, 0.3);
  const size_t failures = count_of(service.err(), "HTTP server error: Too many open files");
  EXPECT_GE(failures, 1u) << service.err();
  // Allows about one line a second and two to spare: 2.3 s of starvation is cut to 2, so at most 4
  // lines.
  EXPECT_LE(failures, static_cast<size_t>(starved.seconds) + 2) << service.err();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string status;
  // The first posts may still fail while the service recovers, so they are repeated until one gets
  // 200 or 5 s have passed. `status` keeps the last result for the check below.
  while ((status = post_notify(port, R"({"title":"T","message":"M"})")) != "200" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "200");
}

TEST_F(Service, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  StubServer stub(enabled_server());
  ASSERT_TRUE(stub.started());
  // Declared outside the block so that the service outlives the lowered limit.
  std::optional<ServiceProcess> service;
  {
    // A child process inherits its limits when it is started, so the limit needs to be low only
    // around emplace. The end of the block ends the lowering for the test process and does not
    // touch the running service.
    qx::testing::ScopedSoftDescriptorLimit low(256);
    // With a hard limit of 256 or less, a raised limit could not be told from the inherited one.
    if (!low.lowered()) GTEST_SKIP() << "the hard descriptor limit is 256 or less";
    service.emplace(home_, start_args(stub), env());
  }
  wait_started(*service);
  // Read from the running process after its start-up, by when the limit must have been raised.
  auto limit = qx::testing::descriptor_limit(service->pid());
  ASSERT_TRUE(limit);
  // Being above 256 shows that the service changed the limit it inherited; equality with the hard
  // one alone would not say so.
  EXPECT_GT(limit->soft, 256u);
  EXPECT_EQ(limit->soft, limit->hard);
}

}  // namespace
}  // namespace qx::notify::testing

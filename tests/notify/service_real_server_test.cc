// The service end to end against a real qx-server seeded with window and away events, on a
// private notification bus: toasts, the start-up lines of --output-only, the hourly check-in
// and the start-up score under a faked wall clock, the server going away and coming back, and
// the notify endpoint through the running service. Skipped while the build has no qx-server.
#include <date/date.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify/endpoint.h"
#include "tests/notify/curl_call.h"
#include "tests/notify/program.h"
#include "tests/notify/service_process.h"
#include "tests/support/loopback.h"
#include "tests/support/notification_bus.h"
#include "tests/support/qx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/spawn.h"
#include "tests/support/stub_server.h"

namespace qx::notify::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qx::testing::NotificationBus;
using qx::testing::QxServer;
using SysTime = std::chrono::system_clock::time_point;

constexpr const char* kHost = "test-box";
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::string rfc3339(SysTime t) {
  return date::format("%FT%TZ", date::floor<std::chrono::seconds>(t));
}

// Waits until `done` holds, trying every 50 ms; whether it did.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// An RFC 3339 UTC time with Z and any fraction; the epoch when it does not read.
SysTime utc_time(const std::string& text) {
  std::istringstream in(text);
  date::sys_time<std::chrono::nanoseconds> t{};
  in >> date::parse("%FT%TZ", t);
  return in.fail() ? SysTime{} : std::chrono::time_point_cast<SysTime::duration>(t);
}

json span_event(SysTime start, std::chrono::seconds length, json data) {
  return {{"timestamp", rfc3339(start)}, {"duration", length.count()}, {"data", std::move(data)}};
}

// One whole HTTP answer on a keep-alive connection (headers and a Content-Length body).
std::string read_answer(int fd) {
  std::string answer;
  for (;;) {
    const auto end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = answer.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(answer.substr(at + 16));
      if (answer.size() >= end + 4 + length) return answer;
    }
    std::string more = qx::testing::receive(fd, 10s, 1);
    if (more.empty()) return answer;
    answer += more;
  }
}

class RealServerService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QxServer::available()) GTEST_SKIP() << "qx-server is not built";
    ASSERT_TRUE(bus_.started());
    server_.emplace();
    ASSERT_TRUE(server_->started());
  }

  uint16_t server_port() const { return server_->port(); }

  // Two hours of programming from `today`, half an hour of video from `yesterday`, the user
  // not away meanwhile.
  void seed(SysTime today, SysTime yesterday) {
    const std::string window = std::string("qx-watcher-window_") + kHost;
    const std::string afk = std::string("qx-watcher-afk_") + kHost;
    for (const auto& [id, type] : {std::pair{window, "currentwindow"}, {afk, "afkstatus"}}) {
      ASSERT_EQ(post_json(server_port(), "/api/0/buckets/" + id,
                          {{"client", "test"}, {"type", type}, {"hostname", kHost}}),
                "200");
    }
    ASSERT_EQ(post_json(server_port(), "/api/0/buckets/" + window + "/events",
                        json::array({span_event(today, 2h, {{"app", "vim"}, {"title", "main.cc"}}),
                                     span_event(yesterday, 30min,
                                                {{"app", "firefox"}, {"title", "YouTube"}})})),
              "200");
    ASSERT_EQ(post_json(server_port(), "/api/0/buckets/" + afk + "/events",
                        json::array({span_event(today, 2h, {{"status", "not-afk"}}),
                                     span_event(yesterday, 30min, {{"status", "not-afk"}})})),
              "200");
  }
  // The same from 01:00 UTC today (the service's zone is UTC) and the day before.
  void seed_today() {
    const SysTime today = date::floor<date::days>(std::chrono::system_clock::now()) + 1h;
    seed(today, today - 24h);
  }

  void set_config(const json& overrides) {
    json config = {{"enabled", true},
                   {"hourly_checkins", false},
                   {"new_day_greetings", false},
                   {"server_monitoring", false},
                   {"productivity_score", false},
                   {"http_port", 0}};
    config.update(overrides);
    ASSERT_EQ(post_json(server_port(), "/api/0/settings/qx-notify", config), "201");
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    extra.push_back(std::string("QX_TEST_HOSTNAME=") + kHost);
    return extra;
  }
  std::vector<std::string> start_args(bool output_only = false) const {
    std::vector<std::string> args = {"--port", std::to_string(server_port())};
    if (output_only) args.push_back("--output-only");
    args.push_back("start");
    return args;
  }

  // The summaries of the toasts so far.
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const auto& call : bus_.notify_calls()) out.push_back(call["summary"]);
    return out;
  }
  std::optional<json> toast(const std::string& summary) const {
    for (const auto& call : bus_.notify_calls()) {
      if (call["summary"] == summary) return call;
    }
    return std::nullopt;
  }
  bool wait_for_toast(const std::string& summary, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return toast(summary).has_value(); }, timeout);
  }
  size_t toasts_titled(const std::string& summary) const {
    size_t n = 0;
    for (const auto& s : summaries()) n += s == summary;
    return n;
  }

  // The service in toast mode with the endpoint on a free port, once that port accepts.
  void start_with_endpoint() {
    endpoint_ = qx::testing::free_port();
    set_config({{"http_port", endpoint_}});
    service_.emplace(home_, start_args(), env());
    ASSERT_TRUE(qx::testing::wait_for_port(endpoint_, 30s)) << service_->err();
  }

  void stop(ServiceProcess& service) {
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0) << service.err();
    EXPECT_EQ(count_of(service.err(), "Shutdown complete"), 1u) << service.err();
  }

  qx::testing::TempRoots roots_;  // the server's folders
  qx::testing::ScopedEnv quiet_{"LOG_LEVEL", "warn"};
  NotifyHome home_;
  NotificationBus bus_;
  std::optional<QxServer> server_;
  uint16_t endpoint_ = 0;
  std::optional<ServiceProcess> service_;
};

TEST_F(RealServerService, StartShowsTheDaysAndAPostWithItsSender) {
  seed_today();
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  ServiceProcess& service = *service_;
  const uint16_t endpoint = endpoint_;

  EXPECT_EQ(post_notify(endpoint, R"({"title":"Build done","message":"All <b>green</b>",)"
                                  R"("sender":"ci"})"),
            "200");
  ASSERT_TRUE(wait_for_toast("Build done (ci)", 10s)) << service.err();
  const auto calls = bus_.notify_calls();
  ASSERT_EQ(calls.size(), 3u) << json(calls).dump();
  EXPECT_EQ(calls[0]["summary"], "Time yesterday");
  EXPECT_EQ(calls[0]["body"], "- \U0001F4F1 Media: 30m");
  EXPECT_EQ(calls[1]["summary"], "Time today");
  EXPECT_EQ(calls[1]["body"], "- \U0001F4BC Work: 2h");
  EXPECT_EQ(calls[2]["body"], "All &lt;b&gt;green&lt;/b&gt;");
  for (const auto& call : calls) {
    EXPECT_EQ(call["app_name"], "Quorvix");
    EXPECT_EQ(call["timeout"], 5000);
  }
  // The worker shows one a second at most: three toasts span two seconds or more. The bus
  // records whole seconds, so only that span shows in its times (at least one tick).
  EXPECT_GE(calls[2]["time"].get<double>() - calls[0]["time"].get<double>(), 1.0);
  EXPECT_NE(service.err().find("Showing (sender: ci): \"Build done\\nAll <b>green</b>\""),
            std::string::npos)
      << service.err();
  stop(service);
}

TEST_F(RealServerService, OutputOnlyWritesBothStartUpLinesAtOnce) {
  seed_today();
  set_config(json::object());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ServiceProcess service(home_, start_args(true), env(), "service", pipe_fds[1]);
  ::close(pipe_fds[1]);
  // Read as soon as anything arrives: one read holds all of one write.
  pollfd p{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << service.err();
  char buf[8192];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string text(buf, static_cast<size_t>(n));
  ASSERT_EQ(count_of(text, "\n"), 2u) << text;
  const auto first = json::parse(text.substr(0, text.find('\n')), nullptr, false);
  const auto second = json::parse(text.substr(text.find('\n') + 1), nullptr, false);
  EXPECT_EQ(first["title"], "Time yesterday") << text;
  EXPECT_EQ(first["message"], "- \U0001F4F1 Media: 30m");
  EXPECT_EQ(second["title"], "Time today");
  EXPECT_EQ(second["message"], "- \U0001F4BC Work: 2h");
  EXPECT_EQ(first["app"], "Quorvix");
  ::close(pipe_fds[0]);
  stop(service);
  EXPECT_TRUE(bus_.notify_calls().empty());
}

// Under libfaketime the wall clock starts where the test says; the waits of the service run on
// the monotonic clock, which stays real, so a wait for the next hour lasts what is left of it.
class FakedClockService : public RealServerService {
 protected:
  void SetUp() override {
    RealServerService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kFaketime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  }
  // The environment that starts the service at local time `start` in Berlin.
  std::vector<std::string> faked_env(const std::string& start) const {
    return env({std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=@" + start,
                "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=Europe/Berlin",
                "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"});
  }
  // The instant of a Berlin wall time in March 2026 (UTC+1).
  static SysTime berlin(const std::string& local) {
    std::istringstream in(local);
    date::sys_seconds t;
    in >> date::parse("%F %T", t);
    return t - 1h;
  }
};

TEST_F(FakedClockService, TheHourlyCheckinComesAtTheWholeHour) {
  const std::string start = "2026-03-02 10:59:50";  // ten seconds for the start-up
  seed(berlin("2026-03-02 10:00:00"), berlin("2026-03-01 10:00:00"));
  set_config({{"hourly_checkins", true}});
  ServiceProcess service(home_, start_args(), faked_env(start));
  ASSERT_TRUE(wait_for_toast("Hourly summary", 30s)) << service.err();
  const std::string err = service.err();
  EXPECT_NE(err.find("[2026-03-02"), std::string::npos) << err;  // the faked day in the log
  EXPECT_NE(err.find("User is active, sending hourly checkin"), std::string::npos) << err;
  EXPECT_EQ(toast("Hourly summary").value()["body"], "- \U0001F4BC Work: 2h");
  EXPECT_EQ(toasts_titled("Hourly summary"), 1u);
  stop(service);
}

TEST_F(FakedClockService, BeforeFourTheDayIsYesterdaysAndTheScoreComesAtStart) {
  const std::string start = "2026-03-02 03:59:00";
  seed(berlin("2026-03-02 10:00:00"), berlin("2026-03-01 10:00:00"));
  ASSERT_EQ(post_json(server_port(), "/api/0/settings/classes",
                      json::array({{{"name", {"Work"}},
                                    {"rule", {{"type", "regex"}, {"regex", "vim"}}},
                                    {"data", {{"score", 2}}}},
                                   {{"name", {"Media"}},
                                    {"rule", {{"type", "regex"}, {"regex", "YouTube"}}},
                                    {"data", {{"score", -1}}}}})),
            "201");
  set_config({{"new_day_greetings", true}, {"productivity_score", true}});
  // Ten times as fast: the five-second pause before the score takes half a second, and the
  // start-up still ends before 04:00.
  std::vector<std::string> args = start_args();
  args.insert(args.begin(), "--verbose");
  ServiceProcess service(home_, args, faked_env(start + " x10"));
  // Yesterday (1 March) had half an hour of video: -0.5, nothing productive.
  ASSERT_TRUE(wait_for_toast("Productivity Score", 30s)) << service.err();
  EXPECT_EQ(toast("Productivity Score").value()["body"], "-0.5 (0.0% productive)");
  const std::string err = service.err();
  EXPECT_NE(err.find("Starting new day detection with local timezone: 2026-03-02 03:59:"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" +0100"), std::string::npos) << err;
  // Before 04:00 the logical day is still the first: no greeting at the start.
  EXPECT_NE(err.find("Checking new day: current local time = 2026-03-02 03:59:"), std::string::npos)
      << err;
  EXPECT_NE(err.find(" +0100, day = 2026-03-01"), std::string::npos) << err;
  EXPECT_EQ(toasts_titled("New day"), 0u);
  stop(service);
}

TEST_F(RealServerService, AServerStoppedAndRestartedGivesOneNoticeEach) {
  set_config({{"server_monitoring", true}});
  ServiceProcess service(home_, start_args(), env());
  ASSERT_TRUE(service.wait_for_err("Starting server monitor thread", 20s)) << service.err();
  server_->stop();
  ASSERT_TRUE(service.wait_for_err("Server went offline", 20s)) << service.err();
  ASSERT_TRUE(wait_for_toast("Server Unavailable", 10s)) << service.err();
  // Two more failing probes (10 s apart) pass before the server returns.
  std::this_thread::sleep_for(12s);
  ASSERT_TRUE(server_->restart());
  ASSERT_TRUE(service.wait_for_err("Server is back online", 20s)) << service.err();
  ASSERT_TRUE(wait_for_toast("Server Available", 10s)) << service.err();
  EXPECT_EQ(toasts_titled("Server Unavailable"), 1u);
  EXPECT_EQ(toasts_titled("Server Available"), 1u);
  EXPECT_EQ(toast("Server Unavailable").value()["body"],
            "Quorvix server is down. Data may not be saved!");
  EXPECT_EQ(count_of(service.err(), "Server went offline"), 1u);
  stop(service);
}

// With no alerts the threshold monitor never checks; the lease's heartbeat still advances while
// the service runs, and nothing else in the file changes.
TEST_F(RealServerService, TheLeaseHeartbeatAdvancesWithNoAlertsConfigured) {
  set_config({{"alerts", json::array()}});
  ServiceProcess service(home_, start_args(), env());
  ASSERT_TRUE(service.wait_for_err("No alerts configured, threshold monitoring disabled", 20s))
      << service.err();
  const auto lease_file = home_.data() / "quorvix" / "qx-notify" / "lease.json";
  const std::string before = qx::testing::read_file(lease_file);
  const json first = json::parse(before, nullptr, false);
  ASSERT_TRUE(first.is_object()) << before;
  const std::string started = first["heartbeat"]["last"];
  std::string after;
  json later;
  ASSERT_TRUE(wait_until(
      [&] {
        after = qx::testing::read_file(lease_file);
        later = json::parse(after, nullptr, false);
        return later.is_object() && later["heartbeat"]["last"] != started;
      },
      40s))
      << service.err();
  const std::string refreshed = later["heartbeat"]["last"];
  const SysTime now = std::chrono::system_clock::now();
  EXPECT_GT(utc_time(refreshed), utc_time(started));
  EXPECT_LE(utc_time(refreshed), now);
  EXPECT_GT(utc_time(refreshed), now - 60s);
  // The same text but for the time.
  std::string expected = before;
  expected.replace(expected.find(started), started.size(), refreshed);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(service.err().find("Failed to refresh lease heartbeat"), std::string::npos);
  stop(service);
}

// The endpoint through the running service, each row with its answer and its toast.
TEST_F(RealServerService, TheEndpointTable) {
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  ServiceProcess& service = *service_;
  const uint16_t endpoint = endpoint_;

  const std::string over =
      std::string(R"({"title":"Big","message":")") + std::string(70'000, 'a') + "\"}";
  // A two-byte character at bytes 65,535 and 65,536: the cut keeps only its first byte.
  std::string cut = R"({"title":"Cut","message":")";
  cut += std::string(kMaxNotifyBody - 1 - cut.size(), 'a') + "\xc3\xa9\"}";
  qx::testing::TempDir dir;
  std::ofstream(dir / "over.json") << over;
  std::ofstream(dir / "cut.json", std::ios::binary) << cut;
  const std::string json_type = "-H 'Content-Type: application/json' ";
  auto file = [&](const char* name) {
    return json_type + "--data-binary '@" + (dir / name).string() + "'";
  };
  auto raw = [&](const std::string& body) { return json_type + "--data-raw '" + body + "'"; };
  struct Row {
    const char* name;
    std::string target;
    std::string args;
    std::string status;
    std::string body;
    const char* toast;  // the summary shown; nullptr: none
  };
  const Row rows[] = {
      {"valid", "/notify", raw(R"({"title":"T1","message":"m","sender":"me"})"), "200", "OK",
       "T1 (me)"},
      {"watcher", "/notify", raw(R"({"title":"T2","message":"m","watcher":"w"})"), "200", "OK",
       "T2 (w)"},
      {"sender with watcher", "/notify",
       raw(R"({"title":"T3","message":"m","sender":"s","watcher":"w"})"), "400", "Invalid JSON",
       nullptr},
      {"GET", "/notify", "", "404", "Not Found", nullptr},
      {"query string", "/notify?from=script&x=1", raw(R"({"title":"T4","message":"m"})"), "200",
       "OK", "T4"},
      {"over 64 KiB", "/notify", file("over.json"), "400", "Invalid JSON", nullptr},
      {"cut character", "/notify", file("cut.json"), "400", "Failed to read body", nullptr},
      {"web Origin", "/notify",
       "-H 'Origin: https://a.example' " + raw(R"({"title":"T5","message":"m"})"), "403",
       "Forbidden", nullptr},
      {"null Origin", "/notify", "-H 'Origin: null' " + raw(R"({"title":"T6","message":"m"})"),
       "403", "Forbidden", nullptr},
      {"foreign Host", "/notify",
       "-H 'Host: evil.example:" + std::to_string(endpoint) + "' " +
           raw(R"({"title":"T7","message":"m"})"),
       "400", "Host header is invalid", nullptr},
      {"localhost Host", "/notify",
       "-H 'Host: localhost' " + raw(R"({"title":"T8","message":"m"})"), "200", "OK", "T8"},
  };
  size_t shown = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CurlAnswer a = curl_call(endpoint, row.target, row.args);
    EXPECT_EQ(a.status, row.status) << a.headers;
    EXPECT_EQ(a.body, row.body);
    EXPECT_NE(a.headers.find("text/plain; charset=UTF-8"), std::string::npos) << a.headers;
    if (row.name == std::string("over 64 KiB")) {
      EXPECT_NE(a.headers.find("Connection: close"), std::string::npos) << a.headers;
    }
    if (row.toast != nullptr) {
      ++shown;
      EXPECT_TRUE(wait_for_toast(row.toast, 10s)) << service.err();
    }
  }
  // Nothing else was queued: after the last accepted one no other toast comes.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bus_.notify_calls().size(), shown) << json(bus_.notify_calls()).dump();
  for (const char* t : {"T3", "T5", "T6", "T7", "Big", "Cut"}) {
    EXPECT_EQ(service.err().find(std::string(": ") + t + "\n"), std::string::npos) << t;
  }
  stop(service);
}

TEST_F(RealServerService, ASlowClientDoesNotHoldAnother) {
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  ServiceProcess& service = *service_;
  const uint16_t endpoint = endpoint_;
  const std::string body = R"({"title":"Slow","message":"m"})";
  const int slow = qx::testing::connect_loopback(endpoint);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(qx::testing::send_all(
      slow,
      "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  EXPECT_EQ(post_notify(endpoint, R"({"title":"Quick","message":"m"})"), "200");
  EXPECT_TRUE(wait_for_toast("Quick", 10s));
  // The half request is dropped with its connection after its time, never answered.
  EXPECT_EQ(qx::testing::receive(slow, 20s), "");
  ::close(slow);
  EXPECT_FALSE(toast("Slow").has_value());
  EXPECT_EQ(post_notify(endpoint, R"({"title":"After","message":"m"})"), "200");
  stop(service);
}

TEST_F(RealServerService, AFloodIsRefusedAtTenWaitingAndAcceptedOnceDrained) {
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  ServiceProcess& service = *service_;
  const uint16_t endpoint = endpoint_;
  // One keep-alive connection posting back to back: the worker shows one a second, so the
  // queue fills long before it drains.
  const int fd = qx::testing::connect_loopback(endpoint);
  ASSERT_GE(fd, 0);
  std::vector<std::string> statuses;
  for (int i = 0; i < 16; ++i) {
    const std::string body = R"({"title":"Flood )" + std::to_string(i) + R"(","message":"m"})";
    ASSERT_TRUE(
        qx::testing::send_all(fd, "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string answer = read_answer(fd);
    ASSERT_GE(answer.size(), 12u);
    statuses.push_back(answer.substr(9, 3));
  }
  ::close(fd);
  const auto first_refused = std::find(statuses.begin(), statuses.end(), "429");
  ASSERT_NE(first_refused, statuses.end()) << service.err();
  // At least ten were accepted before the first refusal (one may already be on display).
  EXPECT_GE(first_refused - statuses.begin(), 10);
  EXPECT_LE(first_refused - statuses.begin(), 12);
  EXPECT_NE(service.err().find("Failed to queue HTTP notification: queue full (len: 10, sender: "
                               "unknown)"),
            std::string::npos)
      << service.err();
  // Once a toast has gone the endpoint takes posts again.
  EXPECT_TRUE(wait_until(
      [&] { return post_notify(endpoint, R"({"title":"Later","message":"m"})") == "200"; }, 20s));
  stop(service);
}

TEST_F(RealServerService, ControlCharactersOfASenderAreEscapedInTheLog) {
  ASSERT_NO_FATAL_FAILURE(start_with_endpoint());
  ServiceProcess& service = *service_;
  const uint16_t endpoint = endpoint_;
  EXPECT_EQ(
      post_notify(endpoint, R"({"title":"Esc","message":"m","sender":"a\u0007b\nc\u001b[31m"})"),
      "200");
  ASSERT_TRUE(service.wait_for_err("Successfully queued HTTP notification request", 10s));
  const std::string err = service.err();
  EXPECT_NE(err.find(R"(request from "a\x07b\nc\x1b[31m": Esc)"), std::string::npos) << err;
  EXPECT_EQ(err.find('\a'), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  stop(service);
}

TEST_F(RealServerService, AnEndpointPortInUseLeavesTheServiceRunning) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  set_config({{"http_port", ntohs(addr.sin_port)}, {"server_monitoring", true}});
  ServiceProcess service(home_, start_args(), env());
  ASSERT_TRUE(service.wait_for_err("ERROR qx_notify] Failed to start HTTP server: ", 30s))
      << service.err();
  // The rest runs on: the monitor still probes, a signal still stops it cleanly.
  EXPECT_TRUE(service.wait_for_err("Starting server monitor thread", 10s)) << service.err();
  EXPECT_EQ(service.wait(1s), ServiceProcess::kRunning);
  stop(service);
  ::close(taken);
}

// Queries answered 500: the check-in fails with the server's message, the service logs the
// failure of its start-up check-ins and goes on with its heartbeats and its endpoint.
TEST_F(RealServerService, FailingQueriesEndACheckinNotTheService) {
  const uint16_t endpoint = qx::testing::free_port();
  auto route = [](const char* method, const char* path, const json& answer) {
    return json{{"method", method}, {"path", path}, {"answers", {answer}}};
  };
  qx::testing::StubServer stub(
      {{"routes",
        {route(
             "GET", "/api/0/info",
             {{"json",
               {{"hostname", kHost}, {"version", "v0"}, {"testing", false}, {"device_id", "d"}}}}),
         route(
             "GET", "/api/0/settings/qx-notify",
             {{"json", {{"enabled", true}, {"hourly_checkins", false}, {"http_port", endpoint}}}}),
         route("POST", "/api/0/query", {{"status", 500}, {"json", {{"message", "query broke"}}}})}},
       {"default", {{"status", 200}, {"json", nullptr}}}});
  ASSERT_TRUE(stub.started());
  const std::vector<std::string> port = {"--port", std::to_string(stub.port())};

  ProgramRun checkin = home_.run({port[0], port[1], "checkin"}, env());
  EXPECT_EQ(checkin.status, 1);
  EXPECT_NE(checkin.err.find("Fatal error: HTTP status server error (500 Internal Server Error) "
                             "for url (http://127.0.0.1:" +
                             port[1] + "/api/0/query): query broke"),
            std::string::npos)
      << checkin.err;

  ServiceProcess service(home_, {port[0], port[1], "start"}, env());
  ASSERT_TRUE(qx::testing::wait_for_port(endpoint, 30s)) << service.err();
  const std::string err = service.err();
  EXPECT_NE(err.find("WARN qx_notify] Failed to send yesterday checkin: HTTP status server error "
                     "(500 Internal Server Error)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("query broke (continuing anyway)"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to send initial checkin: "), std::string::npos) << err;
  const auto beats = [&] {
    size_t n = 0;
    for (const auto& r : stub.requests()) {
      n += r.value("path", "") == std::string("/api/0/buckets/qx-notify_") + kHost + "/heartbeat";
    }
    return n;
  };
  const size_t before = beats();
  EXPECT_TRUE(wait_until([&] { return beats() > before; }, 15s));
  EXPECT_EQ(post_notify(endpoint, R"({"title":"Still here","message":"m"})"), "200");
  EXPECT_TRUE(wait_for_toast("Still here", 10s));
  stop(service);
}

}  // namespace
}  // namespace qx::notify::testing

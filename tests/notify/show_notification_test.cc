/*
 * Checks the texts built for a notification, then its delivery over two routes: a JSON line
 * written to a descriptor and a desktop toast sent over D-Bus. Delivery is judged by what arrives
 * at the other end, a pipe or a private bus that records the calls, and by the Telemetry counters,
 * which rise on success and stay put on failure. Order matters: the test without a bus must run
 * before the shared bus is first used, and the test that stops that bus must run last.
 */
#include "notify/show_notification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/atomic_file.h"
#include "tests/support/notification_bus.h"
#include "tests/support/scoped_env.h"

namespace qx::notify {
namespace {

using testing::NotificationBus;

models::Instant at(int64_t nanos) { return models::Instant::from_unix_nanos(nanos); }

TEST(OutputOnlyLine, SenderKeyOnlyWithASenderAndTheOffsetForm) {
  const auto t = at(1'700'000'000'120'000'000);
  // The fraction is printed as three digits when there is one: 120'000'000 ns gives ".120", while
  // the whole second below gives no fraction at all.
  EXPECT_EQ(output_only_line("T", "b\n\"x\"", std::nullopt, t),
            "{\"app\":\"Quorvix\",\"message\":\"b\\n\\\"x\\\"\","
            "\"timestamp\":\"2023-11-14T22:13:20.120+00:00\",\"title\":\"T\"}\n");
  // An empty sender is still a sender: the key stays with "" as its value, and std::nullopt alone
  // leaves it out.
  EXPECT_EQ(output_only_line("T", "b", std::string(), at(1'700'000'000'000'000'000)),
            "{\"app\":\"Quorvix\",\"message\":\"b\",\"sender\":\"\","
            "\"timestamp\":\"2023-11-14T22:13:20+00:00\",\"title\":\"T\"}\n");
}

TEST(ShowingLine, EscapesControlsAndCapsEachText) {
  struct Case {
    std::string title, body;
    std::optional<std::string> sender;
    std::string want;
  };
  // Each text is cut at 200 bytes before title and body are joined, so a long title cannot push
  // the body out of the line.
  const std::string long_text(250, 'x');
  const Case cases[] = {
      {"Hi", "there", std::nullopt, "Showing: \"Hi\\nthere\""},
      {"Hi", "there", std::string("cli"), "Showing (sender: cli): \"Hi\\nthere\""},
      {"a\nb", "c\r\n[2026-01-01 00:00:00 INFO qx_notify] forged", std::string("s\x1b[31m"),
       "Showing (sender: s\\x1b[31m): \"a\\nb\\nc\\r\\n[2026-01-01 00:00:00 INFO qx_notify] "
       "forged\""},
      {long_text, "b", std::nullopt, "Showing: \"" + std::string(200, 'x') + "…\\nb\""},
      // A cut inside a UTF-8 sequence moves back to its start.
      {std::string(199, 'x') + "é", "b", std::nullopt,
       "Showing: \"" + std::string(199, 'x') + "…\\nb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(showing_line(c.title, c.body, c.sender), c.want);
}

TEST(ToastSummary, SenderInParentheses) {
  EXPECT_EQ(toast_summary("Title", std::nullopt), "Title");
  EXPECT_EQ(toast_summary("Title", std::string("curl")), "Title (curl)");
}

TEST(Deliver, OutputOnlyWritesOneLineAndCountsForwarded) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Telemetry counters(at(0));
  DeliveryTarget target{.output_only = true, .telemetry = &counters, .output_fd = ends[1]};
  ASSERT_TRUE(deliver(target, NotificationKind::kExternal, "T", "B", std::string("s")));
  ::close(ends[1]);
  char buf[512];
  // One read without a second thread is enough: deliver() has returned, so the short line already
  // waits in the pipe's buffer.
  const ssize_t n = ::read(ends[0], buf, sizeof buf);
  ::close(ends[0]);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  ASSERT_EQ(line.back(), '\n');
  auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["sender"], "s");
  EXPECT_EQ(doc["title"], "T");
  auto counts = counters.counts();
  EXPECT_EQ(counts["external"].forwarded, 1u);
  EXPECT_EQ(counts["external"].shown, 0u);
}

TEST(Deliver, AFailedWriteIsAnErrorAndNotCounted) {
  // Both ends are closed so that the write fails with an error on a bad descriptor. With just the
  // read end closed, the write would raise SIGPIPE, which by default ends the process.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  ::close(ends[1]);
  Telemetry counters(at(0));
  auto result = deliver({.output_only = true, .telemetry = &counters, .output_fd = ends[1]},
                        NotificationKind::kCheckin, "T", "B", std::nullopt);
  EXPECT_FALSE(result);
  EXPECT_EQ(counters.counts()["checkin"].forwarded, 0u);
}

// Set by bus() at its first call and read by the test below, which can't run once GLib holds a
// connection to the shared bus.
bool bus_in_use = false;

// Before the shared bus exists (GLib keeps the first session bus it connects to).
TEST(ToastWithoutBus, IsAnErrorAndNotCounted) {
  // Tests run in the order they are defined unless shuffled or repeated; in those cases the bus
  // may already be connected, and the test is skipped instead of failing.
  if (bus_in_use) GTEST_SKIP() << "the shared bus is already in use by this process";
  qx::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  Telemetry counters(at(0));
  EXPECT_FALSE(
      deliver({.telemetry = &counters}, NotificationKind::kCheckin, "T", "B", std::nullopt));
  EXPECT_EQ(counters.counts()["checkin"].shown, 0u);
}

// One private bus for the whole test process: the session bus connection that GLib opens at
// the first toast is kept for the process.
NotificationBus& bus() {
  // A static local runs this once, at the first call. The address has to be in the environment
  // before the first toast, because GLib reads it when it connects. The object is not deleted;
  // stop() ends the bus.
  static auto* shared = [] {
    bus_in_use = true;
    auto* b = new NotificationBus;
    if (b->started()) ::setenv("DBUS_SESSION_BUS_ADDRESS", b->address().c_str(), 1);
    return b;
  }();
  return *shared;
}

struct ToastEnv : ::testing::Environment {
  void TearDown() override { bus().stop(); }
};
// Registered during static initialization, before the tests start. GoogleTest owns the environment
// and deletes it, so nothing here may.
const auto* const kToastEnv = ::testing::AddGlobalTestEnvironment(new ToastEnv);

class Toast : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus().started());
    // The bus keeps its calls across tests, so each test remembers how many were there and looks
    // at the later ones through new_calls().
    before_ = bus().notify_calls().size();
  }
  std::vector<nlohmann::json> new_calls() {
    auto all = bus().notify_calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
  }
  qx::testing::TempRoots roots_;
  std::size_t before_ = 0;
};

TEST_F(Toast, ShowsSummaryBodyAndTimeOutAndRecordsTheReceipt) {
  // With "body-markup" the body is read as markup, so plain text has to arrive escaped: "&"
  // becomes "&amp;" and "<b>" becomes "&lt;b&gt;". The next test drops the capability and expects
  // the text unchanged.
  ASSERT_TRUE(bus().set_capabilities({"body", "body-markup"}));
  Telemetry counters(at(0));
  ServiceLease lease(new_lease("host-a", at(0)));
  DeliveryTarget target{.telemetry = &counters, .lease = &lease};
  ASSERT_TRUE(deliver(target, NotificationKind::kExternal, "Build", "<b>done</b> & <a href=x>",
                      std::string("ci")));
  ASSERT_TRUE(deliver(target, NotificationKind::kThreshold, "Limit", "1h", std::nullopt));
  auto calls = new_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["app_name"], "Quorvix");
  EXPECT_EQ(calls[0]["summary"], "Build (ci)");
  EXPECT_EQ(calls[0]["body"], "&lt;b&gt;done&lt;/b&gt; &amp; &lt;a href=x&gt;");
  EXPECT_EQ(calls[0]["timeout"], 5000);
  EXPECT_EQ(calls[0]["icon"], "");
  EXPECT_EQ(calls[0]["actions"], nlohmann::json::array());
  EXPECT_EQ(calls[1]["summary"], "Limit");
  auto counts = counters.counts();
  EXPECT_EQ(counts["external"].shown, 1u);
  EXPECT_EQ(counts["threshold"].shown, 1u);
  EXPECT_EQ(counts["checkin"], NotificationCounts{});

  auto text = platform::read_file(roots_.data() / "quorvix" / "qx-notify" / "lease.json");
  ASSERT_TRUE(text);
  auto doc = nlohmann::json::parse(*text);
  // The receipt describes the latest toast alone: "Limit" has replaced "Build". A missing sender
  // is stored here as null, unlike the output line, which leaves the key out.
  EXPECT_EQ(doc["delivery_receipt"]["last_payload"],
            (nlohmann::json{{"sender", nullptr}, {"title", "Limit"}}));
  EXPECT_TRUE(doc["delivery_receipt"]["last_successful"].is_string());
}

TEST_F(Toast, BodyAsWrittenWithoutMarkupCapability) {
  ASSERT_TRUE(bus().set_capabilities({"body"}));
  Telemetry counters(at(0));
  ASSERT_TRUE(deliver({.telemetry = &counters}, NotificationKind::kCheckin, "T", "a < b & c",
                      std::nullopt));
  auto calls = new_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], "a < b & c");
}

// Last of the suite: it stops the shared bus.
TEST_F(Toast, ABusThatGoesAwayFailsLaterToastsButLeavesTheProcessRunning) {
  Telemetry counters(at(0));
  ASSERT_TRUE(
      deliver({.telemetry = &counters}, NotificationKind::kCheckin, "T", "B", std::nullopt));
  // GLib by default ends the process when a shared bus connection closes, so reaching the checks
  // after the pause is part of the test.
  bus().stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // GLib sees the close
  EXPECT_FALSE(
      deliver({.telemetry = &counters}, NotificationKind::kCheckin, "T", "B", std::nullopt));
  // The toast before the stop was counted and the failed one was not, hence 1 and not 2.
  EXPECT_EQ(counters.counts()["checkin"].shown, 1u);
}

}  // namespace
}  // namespace qx::notify

// The notifier's client against a real qx-server on a free loopback port with temporary
// roots. Skipped while the build has no qx-server (QX_SERVER_BINARY names a built one).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "models/time_text.h"
#include "notify/client/notify_client.h"
#include "notify/client/queries.h"
#include "tests/support/qx_server.h"
#include "tests/support/scoped_env.h"

namespace qx::notify::client {
namespace {

using qx::testing::QxServer;

// Shared setup for tests that talk to a live server. A test calls start() itself, because the API
// key, if there is one, must be known when the server is launched.
class NotifyRealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test reaches start() without a
    // binary.
    if (!QxServer::available()) GTEST_SKIP() << "qx-server is not built";
  }
  void start(std::optional<std::string> key = std::nullopt) {
    // The key goes to the server only; the client is created from port, name and timeout.
    // KeyedServerAnswersOnlyInfo relies on this.
    server_.emplace(std::move(key));
    ASSERT_TRUE(server_->started());
    auto client = NotifyClient::create(server_->port(), "qx-notify", std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().message;
    client_.emplace(std::move(*client));
  }

  // Declared first so that it exists before a server starts and, as members are destroyed in
  // reverse order, outlasts both the client and the server.
  qx::testing::TempRoots roots_;
  std::optional<QxServer> server_;
  std::optional<NotifyClient> client_;
};

TEST_F(NotifyRealServer, EveryOperationRoundTrips) {
  start();
  auto info = client_->get_info();
  ASSERT_TRUE(info) << error_text(info.error());
  EXPECT_TRUE(info->testing);
  // A setting that was never stored is a success holding JSON null, not an error.
  auto never = client_->get_setting("never-set");
  ASSERT_TRUE(never) << error_text(never.error());
  EXPECT_TRUE(never->is_null());

  std::string bucket = "qx-watcher-window_" + client_->hostname();
  ASSERT_TRUE(client_->create_bucket(bucket, "currentwindow"));
  EXPECT_TRUE(client_->create_bucket(bucket, "currentwindow"));  // exists: 304
  models::Event e;
  e.timestamp = *models::parse_time_rfc3339("2024-05-01T09:00:00.001500Z");
  e.duration = models::Span::from_seconds(600);
  e.data = models::Json{{"app", "editor"}, {"title", "a \"b\""}};
  ASSERT_TRUE(client_->heartbeat(bucket, e, 10.0));
  // A heartbeat does not create its bucket, so create_bucket has to come first.
  auto missing = client_->heartbeat("no-such-bucket", e, 0.5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status_code(), 404);

  CanonicalQueryParams p;
  // Nothing in this test creates the afk bucket; the expected sum is the full 600 s of the one
  // heartbeat.
  p.form = DesktopBuckets{bucket, "qx-watcher-afk_x", std::nullopt};
  p.classes = {{{"Work \"x\""}, {"regex", "edit", false}}};
  auto day = std::make_pair(*models::parse_time_rfc3339("2024-05-01T00:00:00Z"),
                            *models::parse_time_rfc3339("2024-05-02T00:00:00Z"));
  // Passing the same day twice shows that results come back one per period, even for equal
  // periods.
  auto result =
      client_->query(canonical_events_query(p) + "\nRETURN = sum_durations(events);", {day, day});
  ASSERT_TRUE(result) << error_text(result.error());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].get<double>(), 600.0);
  auto bad = client_->query("x = ;", {day});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status_code(), 400);
}

TEST_F(NotifyRealServer, KeyedServerAnswersOnlyInfo) {
  start("secret");
  EXPECT_TRUE(client_->get_info());
  auto setting = client_->get_setting("qx-notify");
  ASSERT_FALSE(setting);
  EXPECT_EQ(setting.error().status_code(), 401);
}

}  // namespace
}  // namespace qx::notify::client

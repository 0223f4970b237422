// qx-notify under the usual umask 022 against a real qx-server, on a private notification bus:
// the folders it makes ({Local} itself among them), its configuration, log, lease and lock are
// for their owner alone, and the {Roaming} folder the test made keeps its permissions. Skipped
// while the build has no qx-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/notify/curl_call.h"
#include "tests/notify/program.h"
#include "tests/notify/service_process.h"
#include "tests/support/file_modes.h"
#include "tests/support/notification_bus.h"
#include "tests/support/qx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/spawn.h"

namespace qx::notify::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::testing::ModeRecord;
using qx::testing::review_modes;

// Waits until `path` exists, trying every 20 ms; whether it does.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return fs::exists(path);
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qx::testing::QxServer::available()) GTEST_SKIP() << "qx-server is not built";
    ASSERT_TRUE(bus_.started());
    server_.emplace();
    ASSERT_TRUE(server_->started());
  }

  std::vector<std::string> env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "QX_TEST_HOSTNAME=test-box"};
  }

  qx::testing::ScopedUmask umask_{022};
  qx::testing::TempRoots roots_;  // the server's folders
  qx::testing::ScopedEnv quiet_{"LOG_LEVEL", "warn"};
  NotifyHome home_;
  qx::testing::NotificationBus bus_;
  std::optional<qx::testing::QxServer> server_;
};

TEST_F(PrivateFiles, WhatTheNotifierMakesIsItsOwnersAlone) {
  const uint16_t endpoint = qx::testing::free_port();
  const uint16_t server = server_->port();
  ASSERT_EQ(post_json(server, "/api/0/settings/qx-notify",
                      {{"enabled", true},
                       {"hourly_checkins", false},
                       {"new_day_greetings", false},
                       {"server_monitoring", false},
                       {"productivity_score", false},
                       {"http_port", endpoint}}),
            "201");
  // The watchers' buckets that a check-in asks about.
  for (const auto& [id, type] : {std::pair{"qx-watcher-window_test-box", "currentwindow"},
                                 {"qx-watcher-afk_test-box", "afkstatus"}}) {
    ASSERT_EQ(post_json(server, std::string("/api/0/buckets/") + id,
                        {{"client", "test"}, {"type", type}, {"hostname", "test-box"}}),
              "200");
  }
  fs::create_directories(home_.config());  // {Roaming} made by the user; {Local} is missing
  ModeRecord made_by_test;
  made_by_test.add(home_.config());
  const std::vector<fs::path> roots = {home_.data(), home_.config()};
  const std::string port = std::to_string(server);

  ServiceProcess service(home_, {"--port", port, "start"}, env());
  ASSERT_TRUE(qx::testing::wait_for_port(endpoint, 30s)) << service.err();
  EXPECT_EQ(post_notify(endpoint, R"({"title":"Build done","message":"green"})"), "200");
  const fs::path lease = home_.data() / "quorvix" / "qx-notify" / "lease.json";
  ASSERT_TRUE(wait_for_file(lease, 10s)) << service.err();
  auto running = review_modes(roots, made_by_test);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(10s), 0) << service.err();
  EXPECT_TRUE(running.faults.empty()) << qx::testing::lines(running.faults);
  for (const char* name : {"data", "config.toml", "qx-notify.log", "lease.json", "client_locks"}) {
    EXPECT_TRUE(running.made_named(name)) << name;
  }

  ProgramRun checkin = home_.run({"--port", port, "--output-only", "checkin"}, env());
  EXPECT_EQ(checkin.status, 0) << checkin.err;
  auto after = review_modes(roots, made_by_test);
  EXPECT_TRUE(after.faults.empty()) << qx::testing::lines(after.faults);
}

}  // namespace
}  // namespace qx::notify::testing

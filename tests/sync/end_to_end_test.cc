// qx-sync end to end: three devices, each a real qx-server with its own XDG_* and HOME roots
// and host name, one shared sync folder. Skipped (with the reason) when no qx-server program
// is built or named by QX_SERVER_BINARY.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "client/lib.h"
#include "models/time_text.h"
#include "tests/support/qx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using qx::testing::QxServer;
using qx::testing::ScopedEnv;

struct ProgramRun {
  int status = -1;     // exit status, or -1 when it did not end in time (then killed)
  std::string output;  // standard output and error together
};

// One device: its roots, its host name and its server.
struct Device {
  std::string host;
  fs::path root;
  std::unique_ptr<QxServer> server;

  std::vector<std::pair<std::string, std::string>> env(const fs::path& sync) const {
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"QX_TEST_HOSTNAME", host},
            {"QX_SYNC_DIR", sync.string()},
            {"QX_SYNC_LAST_REPORT", ""},
            {"QX_PROFILE", ""}};
  }
};

// Sets the device's environment for the life of the object.
class DeviceEnv {
 public:
  DeviceEnv(const Device& d, const fs::path& sync) {
    for (const auto& [k, v] : d.env(sync))
      vars_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

pid_t start_sync(const Device& d, const fs::path& sync, std::vector<std::string> args,
                 const fs::path& out) {
  DeviceEnv env(d, sync);
  args.insert(args.begin(),
              {QX_SYNC_BINARY, "--testing", "--port", std::to_string(d.server->port())});
  const pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

ProgramRun wait_sync(pid_t pid, const fs::path& out, std::chrono::seconds limit) {
  ProgramRun r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  std::ifstream in(out);
  r.output.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QxServer::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    fs::create_directories(sync_);
    for (const char* host : {"alpha", "bravo", "charlie"}) {
      Device d{host, dir_ / host, nullptr};
      for (const char* sub : {"home", "data", "config"}) fs::create_directories(d.root / sub);
      {
        DeviceEnv env(d, sync_);
        d.server = std::make_unique<QxServer>();
      }
      ASSERT_TRUE(d.server->started()) << host;
      devices_.push_back(std::move(d));
    }
  }

  ProgramRun sync(const Device& d, std::vector<std::string> args,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    const fs::path out = dir_ / (d.host + ".out");
    return wait_sync(start_sync(d, sync_, std::move(args), out), out, limit);
  }

  // A client of the device's server under a name of its own (not qx-sync's lock).
  std::optional<client::QxClient> client_of(const Device& d, const std::string& name) {
    DeviceEnv env(d, sync_);
    auto c = client::QxClient::create("127.0.0.1", d.server->port(), name, std::nullopt);
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  void watch(const Device& d, int events) {
    auto c = client_of(d, "test-watcher");
    ASSERT_TRUE(c);
    models::Bucket b;
    b.id = "window_" + d.host;
    b._type = "currentwindow";
    b.client = "test-watcher";
    b.hostname = d.host;
    ASSERT_TRUE(c->create_bucket(b));
    for (int k = 0; k < events; ++k) {
      models::Event e;
      e.timestamp = models::Instant::from_unix_nanos((1'700'000'000LL + 10 * k) * 1'000'000'000LL);
      e.duration = models::Span::from_seconds(5);
      e.data = models::Json{{"app", "editor"}, {"n", k}};
      ASSERT_TRUE(c->heartbeat(b.id, e, 0));
    }
  }

  std::map<std::string, int64_t> counts(const Device& d) {
    std::map<std::string, int64_t> out;
    auto c = client_of(d, "test-reader");
    if (!c) return out;
    auto buckets = c->get_buckets();
    if (!buckets) return out;
    for (const auto& [id, b] : *buckets) out[id] = c->get_event_count(id, {}, {}).value_or(-1);
    return out;
  }

  qx::testing::TempDir dir_;
  fs::path sync_ = dir_ / "shared";
  std::vector<Device> devices_;
};

TEST_F(EndToEndTest, ThreeDevicesConvergeAndStayQuiet) {
  for (size_t i = 0; i < devices_.size(); ++i) watch(devices_[i], 10 + static_cast<int>(i));
  for (int round = 0; round < 2; ++round) {
    for (const auto& d : devices_) {
      ProgramRun r = sync(d, {"sync"});
      ASSERT_EQ(r.status, 0) << d.host << "\n" << r.output;
    }
  }
  for (size_t i = 0; i < devices_.size(); ++i) {
    auto have = counts(devices_[i]);
    for (size_t j = 0; j < devices_.size(); ++j) {
      if (i == j) continue;
      const std::string id = "window_" + devices_[j].host + "-synced-from-" + devices_[j].host;
      ASSERT_TRUE(have.count(id)) << devices_[i].host << " lacks " << id;
      EXPECT_EQ(have[id], 10 + static_cast<int64_t>(j)) << devices_[i].host << " " << id;
    }
  }
  std::vector<std::map<std::string, int64_t>> before;
  for (const auto& d : devices_) before.push_back(counts(d));
  for (const auto& d : devices_) {
    ProgramRun r = sync(d, {"sync"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Synced 0 events in"), std::string::npos) << r.output;
  }
  for (size_t i = 0; i < devices_.size(); ++i) EXPECT_EQ(counts(devices_[i]), before[i]);

  const Device& a = devices_[0];
  ProgramRun both = sync(a, {"sync", "--mode", "both"});
  EXPECT_EQ(both.status, 0) << both.output;
  ProgramRun list = sync(a, {"list"});
  EXPECT_EQ(list.status, 0) << list.output;
  ProgramRun status = sync(a, {"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("  reachable\n"), std::string::npos) << status.output;
  ProgramRun dry = sync(a, {"dedupe", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("No duplicates found in 2 bucket(s)"), std::string::npos) << dry.output;
  ProgramRun refused = sync(a, {"dedupe"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("Error: \"Refusing to delete"), std::string::npos);
  ProgramRun escape = sync(a, {"sync", "--sync-db", (sync_ / ".." / "x.db").string()});
  EXPECT_EQ(escape.status, 1);
  EXPECT_NE(escape.output.find("Error: \"Sync db path must be in sync directory\""),
            std::string::npos)
      << escape.output;
}

TEST_F(EndToEndTest, DaemonStopsOnSigtermAndHoldsTheLock) {
  const Device& a = devices_[0];
  watch(a, 3);
  const fs::path out = dir_ / "daemon.out";
  const pid_t daemon = start_sync(a, sync_, {"daemon", "--mode", "push"}, out);
  // Until its first pass is logged, the daemon holds the lock and waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (text.find("sleeping for 5 minutes") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(text.find("sleeping for 5 minutes"), std::string::npos) << text;
  ProgramRun second = sync(a, {"status"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("Another instance is already running"), std::string::npos)
      << second.output;
  const auto stop = std::chrono::steady_clock::now();
  ::kill(daemon, SIGTERM);
  ProgramRun ended = wait_sync(daemon, out, std::chrono::seconds(10));
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(3));
  EXPECT_NE(ended.output.find("Termination signal received, shutting down."), std::string::npos);
}

}  // namespace
}  // namespace qx::sync

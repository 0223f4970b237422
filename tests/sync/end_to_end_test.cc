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
#include "tests/support/stub_server.h"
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

// Starts qx-sync with `args` under `env` (set for the fork only), its output into `out`.
pid_t start_program(std::vector<std::string> args,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    const fs::path& out) {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  for (const auto& [k, v] : env) vars.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
  args.insert(args.begin(), QX_SYNC_BINARY);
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

pid_t start_sync(const Device& d, const fs::path& sync, std::vector<std::string> args,
                 const fs::path& out) {
  args.insert(args.begin(), {"--testing", "--port", std::to_string(d.server->port())});
  return start_program(std::move(args), d.env(sync), out);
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

// The program against a stub server that answers the info and an empty bucket list: exit
// statuses and texts, the lock, the API key, and Ctrl-C.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest()
      : stub_(nlohmann::json::parse(R"({"routes": [
          {"method": "GET", "path": "/api/0/info", "answers": [{"json": {"hostname": "vm",
           "version": "0.1", "testing": false, "device_id": "dev-me"}}]},
          {"method": "GET", "path": "/api/0/buckets/", "answers": [{"json": {}}]}]})")) {
    for (const char* sub : {"home", "data", "config"}) fs::create_directories(dir_ / sub);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    auto vars = std::vector<std::pair<std::string, std::string>>{
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"QX_SYNC_DIR", (dir_ / "sync").string()},
        {"QX_SYNC_LAST_REPORT", ""},
        {"QX_PROFILE", ""},
        {"LOG_LEVEL", ""}};
    for (const auto& [k, v] : extra_env_) {
      for (auto& var : vars) {
        if (var.first == k) var.second = v;
      }
    }
    return vars;
  }
  pid_t start(std::vector<std::string> args, const std::string& name) {
    return start_program(std::move(args), env(), dir_ / name);
  }
  ProgramRun run(std::vector<std::string> args, const std::string& name = "run.out") {
    return wait_sync(start(std::move(args), name), dir_ / name, std::chrono::seconds(30));
  }
  std::string port() const { return std::to_string(stub_.port()); }

  // Waits until the daemon's output shows its first wait.
  std::string wait_for_wait(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (text.find("sleeping for 5 minutes") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(dir_ / name);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  qx::testing::TempDir dir_;
  qx::testing::StubServer stub_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

TEST_F(ProgramTest, ExitStatusesAndErrorLines) {
  ASSERT_TRUE(stub_.started());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string part;
  };
  const Case cases[] = {
      {{"--version"}, 0, "qx-sync 0.1\n"},
      {{"--bogus"}, 2, "--bogus"},
      {{"--profile", "Bad"}, 1, "Invalid profile name: profile name must be lowercase\n"},
      {{"--sync-dir", "rel", "status"}, 1, "Error: \"Sync dir must be absolute\"\n"},
      {{"--port", "1", "daemon", "--mode", "push"}, 1, "Error during sync cycle: "},
      {{"--port", port(), "--sync-dir", (dir_ / "s").string(), "sync", "--sync-db",
        (dir_ / "s" / ".." / "x.db").string()},
       1,
       "Error: \"Sync db path must be in sync directory\"\n"},
      {{"--port", port(), "sync", "--sync-db", "x.db"}, 1, "Using sync db: x.db"},
      {{"--port", port(), "dedupe"}, 0, ""},
      {{"--port", port(), "--sync-dir", (dir_ / "s").string(), "status"}, 0, "  reachable\n"},
  };
  for (const auto& c : cases) {
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.output;
    EXPECT_NE(r.output.find(c.part), std::string::npos) << c.args[0] << "\n" << r.output;
  }
}

TEST_F(ProgramTest, ProfileAndLogLevelFromTheEnvironment) {
  ASSERT_TRUE(stub_.started());
  extra_env_ = {{"QX_PROFILE", "research"}};
  ProgramRun research = run({"--port", port(), "--testing", "status"});
  EXPECT_EQ(research.status, 0) << research.output;
  EXPECT_NE(research.output.find("Running qx-sync with profile 'research'"), std::string::npos);
  EXPECT_EQ(research.output.find("--testing and --profile"), std::string::npos);
  EXPECT_NE(research.output.find("profile: research\n"), std::string::npos) << research.output;
  ProgramRun both = run({"--port", port(), "--testing", "--profile", "other", "status"});
  EXPECT_NE(both.output.find("--testing and --profile other both given; --profile wins, using "
                             "'other'"),
            std::string::npos)
      << both.output;
  extra_env_ = {{"LOG_LEVEL", "error"}};
  ProgramRun quiet = run({"--port", port(), "status"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output.find("Started qx-sync..."), std::string::npos) << quiet.output;
  EXPECT_EQ(quiet.output.rfind("qx-sync status\n", 0), 0u) << quiet.output;
}

TEST_F(ProgramTest, TheApiKeyIsSentButNeverShown) {
  ASSERT_TRUE(stub_.started());
  const fs::path config = dir_ / "server.toml";
  std::ofstream(config) << "[auth]\napi_key = \"k-7Hq2-secret\"\n";
  ProgramRun r = run({"--port", port(), "-c", config.string(), "--verbose", "status"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Using API key from server config for authentication"),
            std::string::npos);
  EXPECT_EQ(r.output.find("k-7Hq2"), std::string::npos) << r.output;
  auto requests = stub_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(qx::testing::recorded_header(requests[0], "Authorization"), "Bearer k-7Hq2-secret");

  std::ofstream(config) << "[auth]\napi_key = \"k-7Hq2-secret\n";
  ProgramRun bad = run({"--port", port(), "-c", config.string(), "status"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("TOML parse error at line 2"), std::string::npos) << bad.output;
  EXPECT_EQ(bad.output.find("k-7Hq2"), std::string::npos) << bad.output;
}

TEST_F(ProgramTest, CtrlCEndsTheDaemonAtOnceAndTheLockKeepsASecondOut) {
  ASSERT_TRUE(stub_.started());
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "term.out" : "int.out";
    const pid_t daemon = start({"--port", port(), "daemon", "--mode", "push"}, name);
    std::string text = wait_for_wait(name);
    ASSERT_NE(text.find("sleeping for 5 minutes"), std::string::npos) << text;
    EXPECT_NE(text.find("qx-sync: explicit --mode push overrides config"), std::string::npos);
    ProgramRun second = run({"--port", port(), "status"}, "second.out");
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.output.find("Error: \"Another instance is already running\""),
              std::string::npos)
        << second.output;
    const auto sent = std::chrono::steady_clock::now();
    ::kill(daemon, sig);
    ProgramRun ended = wait_sync(daemon, dir_ / name, std::chrono::seconds(10));
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_NE(ended.output.find("Termination signal received, shutting down."), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "data" / "quorvix" / "qx-sync" / "config.toml"));
  ProgramRun by_config = run({"--port", "1", "daemon"});
  EXPECT_EQ(by_config.status, 1);
  EXPECT_NE(by_config.output.find("(pull=false) -> daemon mode: push"), std::string::npos);
  EXPECT_EQ(fs::file_size(dir_ / "data" / "quorvix" / "qx-sync" / "config.toml"), 109u);
}

TEST_F(ProgramTest, CtrlCDuringAPassLetsItFinishAndSaveItsReport) {
  // The bucket list answers after 1.5 s, so the signal comes while the pass waits for it.
  qx::testing::StubServer slow(nlohmann::json::parse(R"({"routes": [
      {"method": "GET", "path": "/api/0/info", "answers": [{"json": {"hostname": "vm",
       "version": "0.1", "testing": false, "device_id": "dev-me"}}]},
      {"method": "GET", "path": "/api/0/buckets/", "answers": [{"json": {}, "delay": 1.5}]}]})"));
  ASSERT_TRUE(slow.started());
  const fs::path report = dir_ / "report.json";
  extra_env_ = {{"QX_SYNC_LAST_REPORT", report.string()}};
  const pid_t daemon =
      start({"--port", std::to_string(slow.port()), "daemon", "--mode", "push"}, "slow.out");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto seen = slow.requests();
    if (std::any_of(seen.begin(), seen.end(),
                    [](const auto& r) { return r["path"] == "/api/0/buckets/"; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(daemon, SIGINT);
  ProgramRun ended = wait_sync(daemon, dir_ / "slow.out", std::chrono::seconds(20));
  EXPECT_EQ(ended.status, 0) << ended.output;
  const size_t summary = ended.output.find("Pushed 0 new events across 0 bucket(s)");
  const size_t stop = ended.output.find("Termination signal received, shutting down.");
  ASSERT_NE(summary, std::string::npos) << ended.output;
  ASSERT_NE(stop, std::string::npos) << ended.output;
  EXPECT_LT(summary, stop);
  EXPECT_TRUE(fs::exists(report));
  EXPECT_EQ(ended.output.find("Pushing..."), ended.output.rfind("Pushing..."));  // one pass
}

}  // namespace
}  // namespace qx::sync

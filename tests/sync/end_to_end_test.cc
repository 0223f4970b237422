// qx-sync end to end: three devices, each a real qx-server with its own XDG_* and HOME roots
// and host name, one shared sync folder. Skipped (with the reason) when no qx-server program
// is built or named by QX_SERVER_BINARY.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/process_resources.h"
#include "tests/support/stub_server.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Devices;
using testing::ProgramRun;
using testing::start_program;
using testing::wait_program;

// Starts the sync program as a child process and judges it by its exit status, its captured output
// and the files it leaves. One fixture gives it three real servers that share a sync folder, to
// see whole copies converge. The other gives it a stub server with fixed answers, and an
// environment built afresh at each start, to pin down texts and statuses. Short commands are
// started and waited for in one call. The daemon tests start the program, wait for a sign of
// progress, send a signal and then collect the exit status, in that order.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    // A fatal failure or a skip in SetUp keeps the test body from running, so the tests can index
    // devices_ without checking that the servers are up.
    ASSERT_TRUE(devices_.started());
  }

  // Declaration order matters: devices_ is built from dir_.path(), and sync_ is bound by a call on
  // devices_. Destruction runs the other way, so devices_ is gone before the folder it was given.
  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "bravo", "charlie"}};
  const fs::path& sync_ = devices_.shared_sync_dir();
};

TEST_F(EndToEndTest, ThreeDevicesConvergeAndStayQuiet) {
  // The answer is an error text, and an empty one means that the whole round succeeded.
  ASSERT_EQ(devices_.watch_and_sync(), "");
  for (size_t i = 0; i < devices_.size(); ++i) {
    auto have = devices_.counts(devices_[i]);
    for (size_t j = 0; j < devices_.size(); ++j) {
      if (i == j) continue;
      // A pulled bucket carries its origin's host twice: the copy of bravo's events is
      // window_bravo-synced-from-bravo. Each device must hold one such bucket for both of the
      // others.
      const std::string id = "window_" + devices_[j].host + "-synced-from-" + devices_[j].host;
      ASSERT_TRUE(have.count(id)) << devices_[i].host << " lacks " << id;
      // The expected count depends on the origin: 10 events from alpha, 11 from bravo, 12 from
      // charlie. Events filed under the wrong peer therefore show up as a wrong number.
      EXPECT_EQ(have[id], 10 + static_cast<int64_t>(j)) << devices_[i].host << " " << id;
    }
  }
  // Counts are taken before the second round and compared only after all three devices have synced
  // again, so a write caused by a later device's pass is noticed too. A program that copied its
  // own synced buckets onwards would make them grow here.
  std::vector<std::map<std::string, int64_t>> before;
  for (const auto& d : devices_) before.push_back(devices_.counts(d));
  for (const auto& d : devices_) {
    ProgramRun r = devices_.sync(d, {"sync"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Synced 0 events in"), std::string::npos) << r.output;
  }
  for (size_t i = 0; i < devices_.size(); ++i) EXPECT_EQ(devices_.counts(devices_[i]), before[i]);

  const Device& a = devices_[0];
  ProgramRun both = devices_.sync(a, {"sync", "--mode", "both"});
  EXPECT_EQ(both.status, 0) << both.output;
  ProgramRun list = devices_.sync(a, {"list"});
  EXPECT_EQ(list.status, 0) << list.output;
  ProgramRun status = devices_.sync(a, {"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("  reachable\n"), std::string::npos) << status.output;
  // The dry run has to come first, as it shows that there is nothing to remove. The plain dedupe
  // after it still exits with 1 on this live server, whereas the stub test below expects 0 from a
  // server without buckets.
  ProgramRun dry = devices_.sync(a, {"dedupe", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("No duplicates found in 2 bucket(s)"), std::string::npos) << dry.output;
  ProgramRun refused = devices_.sync(a, {"dedupe"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("Error: \"Refusing to delete"), std::string::npos);
  // The path begins with the sync folder's own text but climbs out through "..", so it names a
  // file beside the folder. A check that only compared prefixes would let it through.
  ProgramRun escape = devices_.sync(a, {"sync", "--sync-db", (sync_ / ".." / "x.db").string()});
  EXPECT_EQ(escape.status, 1);
  EXPECT_NE(escape.output.find("Error: \"Sync db path must be in sync directory\""),
            std::string::npos)
      << escape.output;
}

TEST_F(EndToEndTest, DaemonStopsOnSigtermAndHoldsTheLock) {
  const Device& a = devices_[0];
  ASSERT_FALSE(devices_.watch(a, 3).empty());
  const fs::path out = dir_ / "daemon.out";
  // The daemon runs on after this call. Its pid is needed twice: for the signal, and for
  // wait_program, which collects its exit status.
  const pid_t daemon = devices_.start_sync(a, {"daemon", "--mode", "push"}, out);
  // Until its first pass is logged, the daemon holds the lock and waits.
  const std::string text =
      testing::wait_for_text(out, "sleeping for 5 minutes", std::chrono::seconds(30));
  ASSERT_NE(text.find("sleeping for 5 minutes"), std::string::npos) << text;
  // Even status, which copies nothing, needs the lock, so it must fail for as long as the daemon
  // lives.
  ProgramRun second = devices_.sync(a, {"status"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("Another instance is already running"), std::string::npos)
      << second.output;
  // The clock is read before the signal is sent, so the three seconds below cover the whole
  // shutdown. A daemon that slept out its five minutes would miss that bound.
  const auto stop = std::chrono::steady_clock::now();
  ::kill(daemon, SIGTERM);
  // The wait allows ten seconds, more than the three asserted below, so a slow stop is reported as
  // a missed bound with its output at hand.
  ProgramRun ended = wait_program(daemon, out, std::chrono::seconds(10));
  // Status 0 shows that the program handled the signal itself, since the default action of SIGTERM
  // would have ended it by the signal.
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
    // These three folders exist before any start. The sync folder that env() names is not among
    // them.
    for (const char* sub : {"home", "data", "config"}) fs::create_directories(dir_ / sub);
  }

  // Builds the variables for one start: HOME, the XDG roots and the sync folder all lie under
  // dir_, which keeps the runs of one test apart from those of another. Overrides from extra_env_
  // are laid over these defaults.
  std::vector<std::pair<std::string, std::string>> env() const {
    auto vars = std::vector<std::pair<std::string, std::string>>{
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"QX_SYNC_DIR", (dir_ / "sync").string()},
        {"QX_SYNC_LAST_REPORT", ""},
        {"QX_PROFILE", ""},
        {"LOG_LEVEL", ""}};
    // An override replaces the value of a name already in vars, so {"LOG_LEVEL", "error"} changes
    // the last entry. A name that vars lacks has no effect and needs a default entry first.
    for (const auto& [k, v] : extra_env_) {
      for (auto& var : vars) {
        if (var.first == k) var.second = v;
      }
    }
    return vars;
  }
  // Returns without waiting. The output goes to dir_ / name, so the caller must give the same name
  // when it later waits for text or for the end.
  pid_t start(std::vector<std::string> args, const std::string& name) {
    return start_program(std::move(args), env(), dir_ / name);
  }
  // Starts the program and blocks until it ends, for up to 30 seconds. A run made beside a live
  // daemon needs an output name other than the daemon's.
  ProgramRun run(std::vector<std::string> args, const std::string& name = "run.out") {
    return wait_program(start(std::move(args), name), dir_ / name, std::chrono::seconds(30));
  }
  std::string port() const { return std::to_string(stub_.port()); }

  // Waits until the daemon's output shows its first wait.
  std::string wait_for_wait(const std::string& name) {
    return testing::wait_for_text(dir_ / name, "sleeping for 5 minutes", std::chrono::seconds(20));
  }

  qx::testing::TempDir dir_;
  qx::testing::StubServer stub_;
  // Read at every start, so it must be set before start() or run(), and it stays in force until it
  // is assigned again.
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

TEST_F(ProgramTest, ExitStatusesAndErrorLines) {
  ASSERT_TRUE(stub_.started());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string part;
  };
  // The statuses fall into three groups: 0 for success, 1 for an error met while running, 2 for an
  // option the parser does not know. Port 1 stands for a server that cannot be reached, so the
  // daemon ends with its first cycle instead of going to sleep.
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
    // The first argument labels a failure, so every case needs at least one.
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.output;
    EXPECT_NE(r.output.find(c.part), std::string::npos) << c.args[0] << "\n" << r.output;
  }
}

// A QX_SYNC_DIR that would make the current folder the sync folder: the error keeps its text
// and the log line beside it says why.
TEST_F(ProgramTest, AnUnusableSyncDirIsRefusedWithItsReason) {
  ASSERT_TRUE(stub_.started());
  for (const char* value : {"", "relative/sync"}) {
    extra_env_ = {{"QX_SYNC_DIR", value}};
    // Both a command that copies and one that only lists must stop at the same lookup of the sync
    // folder.
    for (const char* command : {"sync", "list"}) {
      ProgramRun r = run({"--port", port(), command});
      EXPECT_EQ(r.status, 1) << command << " '" << value << "'\n" << r.output;
      EXPECT_TRUE(testing::output_has(r, "Error: \"Could not get sync dir\"\n"))
          << command << " '" << value << "'\n"
          << r.output;
      EXPECT_TRUE(testing::output_has(r, "Could not get sync dir: Sync dir must be absolute"))
          << command << " '" << value << "'\n"
          << r.output;
    }
  }
}

TEST_F(ProgramTest, ProfileAndLogLevelFromTheEnvironment) {
  ASSERT_TRUE(stub_.started());
  // The profile comes from the environment here, so --testing gives way to it without the notice
  // about both being given. The next run names both on the command line and must print that
  // notice.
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
  // Assigning the whole list also drops the QX_PROFILE override of the runs above.
  extra_env_ = {{"LOG_LEVEL", "error"}};
  ProgramRun quiet = run({"--port", port(), "status"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output.find("Started qx-sync..."), std::string::npos) << quiet.output;
  // With a start position of 0, rfind can match only at the very beginning, so this checks that no
  // log line comes before the report.
  EXPECT_EQ(quiet.output.rfind("qx-sync status\n", 0), 0u) << quiet.output;
}

TEST_F(ProgramTest, TheApiKeyIsSentButNeverShown) {
  ASSERT_TRUE(stub_.started());
  const fs::path config = dir_ / "server.toml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(config) << "[auth]\napi_key = \"k-7Hq2-secret\"\n";
  ProgramRun r = run({"--port", port(), "-c", config.string(), "--verbose", "status"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Using API key from server config for authentication"),
            std::string::npos);
  // Only the front part of the key is searched for, so a shortened key in the output would be
  // caught as well. The run is verbose to bring out as many log lines as possible.
  EXPECT_EQ(r.output.find("k-7Hq2"), std::string::npos) << r.output;
  auto requests = stub_.requests();
  ASSERT_FALSE(requests.empty());
  // The stub's record of the first request proves that the key really went out, which the
  // program's output must not show.
  EXPECT_EQ(qx::testing::recorded_header(requests[0], "Authorization"), "Bearer k-7Hq2-secret");

  // The closing quote is missing, so parsing stops on the line that holds the key. A parser
  // message that quoted this line would print the key, hence the second search below.
  std::ofstream(config) << "[auth]\napi_key = \"k-7Hq2-secret\n";
  ProgramRun bad = run({"--port", port(), "-c", config.string(), "status"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("TOML parse error at line 2"), std::string::npos) << bad.output;
  EXPECT_EQ(bad.output.find("k-7Hq2"), std::string::npos) << bad.output;
}

TEST_F(ProgramTest, CtrlCEndsTheDaemonAtOnceAndTheLockKeepsASecondOut) {
  ASSERT_TRUE(stub_.started());
  // Each signal gets a fresh daemon with its own output file. The second one can start only if the
  // first gave up the lock when it ended.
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
    ProgramRun ended = wait_program(daemon, dir_ / name, std::chrono::seconds(10));
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_NE(ended.output.find("Termination signal received, shutting down."), std::string::npos);
  }
  // An explicit --mode must leave no config file behind, so this check has to come before the run
  // without --mode, which creates one.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "quorvix" / "qx-sync" / "config.toml"));
  ProgramRun by_config = run({"--port", "1", "daemon"});
  EXPECT_EQ(by_config.status, 1);
  EXPECT_NE(by_config.output.find("(pull=false) -> daemon mode: push"), std::string::npos);
  // The exact size pins the default config text, so any change to that text needs a new number
  // here.
  EXPECT_EQ(fs::file_size(dir_ / "data" / "quorvix" / "qx-sync" / "config.toml"), 109u);
}

TEST_F(ProgramTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  ASSERT_TRUE(stub_.started());
  // Declared outside the block because the pid is needed after the lowered limit has been lifted.
  pid_t daemon = -1;
  {
    // A child inherits its limits from the process that starts it, so the limit is lowered only
    // around start(). Leaving the block gives the test process its old limit back.
    qx::testing::ScopedSoftDescriptorLimit low(256);
    if (!low.lowered()) GTEST_SKIP() << "the hard descriptor limit is 256 or less";
    daemon = start({"--port", port(), "daemon", "--mode", "push"}, "daemon.out");
  }
  std::string text = wait_for_wait("daemon.out");
  ASSERT_NE(text.find("sleeping for 5 minutes"), std::string::npos) << text;
  // The limit belongs to a live process, so it is read before the signal. The check that it could
  // be read waits until the daemon has been collected, so that a failure there leaves no process
  // running.
  auto limit = qx::testing::descriptor_limit(daemon);
  ::kill(daemon, SIGTERM);
  EXPECT_EQ(wait_program(daemon, dir_ / "daemon.out", std::chrono::seconds(10)).status, 0);
  ASSERT_TRUE(limit);
  EXPECT_GT(limit->soft, 256u);
  EXPECT_EQ(limit->soft, limit->hard);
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
  // Polls the stub's record until the bucket request has arrived, which puts the signal inside the
  // 1.5 seconds of delay. After ten seconds the loop gives up and the signal goes out anyway,
  // leaving the verdict to the checks below.
  while (std::chrono::steady_clock::now() < deadline) {
    auto seen = slow.requests();
    if (std::any_of(seen.begin(), seen.end(),
                    [](const auto& r) { return r["path"] == "/api/0/buckets/"; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(daemon, SIGINT);
  ProgramRun ended = wait_program(daemon, dir_ / "slow.out", std::chrono::seconds(20));
  EXPECT_EQ(ended.status, 0) << ended.output;
  const size_t summary = ended.output.find("Pushed 0 new events across 0 bucket(s)");
  const size_t stop = ended.output.find("Termination signal received, shutting down.");
  ASSERT_NE(summary, std::string::npos) << ended.output;
  ASSERT_NE(stop, std::string::npos) << ended.output;
  // The summary must stand before the shutdown line: the pass ran to its end and only then was the
  // signal acted on.
  EXPECT_LT(summary, stop);
  EXPECT_TRUE(fs::exists(report));
  // The first and the last find agree only if the text occurs no more than once.
  EXPECT_EQ(ended.output.find("Pushing..."), ended.output.rfind("Pushing..."));  // one pass
}

}  // namespace
}  // namespace qx::sync

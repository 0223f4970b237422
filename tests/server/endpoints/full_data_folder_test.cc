// The real qx-server with its data folder (database and log files) on a small tmpfs that the
// writes fill: writes are refused with 503 once a commit has failed, and no write answered 200
// is lost but the batch that the first failed commit reports; a query whose flush fails answers
// 500; the log file is skipped while it cannot be written; space that returns makes writes and
// the log file work again without a restart; and SIGTERM ends the server whatever the disk
// does. Mounting needs root (CI runs as root); elsewhere the tests skip.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/endpoints/live_server.h"
#include "tests/server/server_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using server::testing::ServerProcess;

const std::string kCommitFailed = "Failed to commit datastore transaction: ";
const std::string kPad(20000, 'x');  // 20 KB of data per event

std::string timestamp(int i) {
  return fmt::format("2024-01-01T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60);
}

// Insert i is a list of one event; every eighth write is a heartbeat instead (its data differ
// from the last event's, so it is stored as an event of its own).
HttpReply write_event(HttpClient& http, int i) {
  const std::string event = fmt::format(
      R"({{"timestamp":"{}","duration":1,"data":{{"i":{},"pad":"{}"}}}})", timestamp(i), i, kPad);
  if (i % 8 == 7) return http.post("/api/0/buckets/b/heartbeat?pulsetime=0", event);
  return http.post("/api/0/buckets/b/events", "[" + event + "]");
}

struct Written {
  int i;
  long status;
  std::string body;
};

// Writes until `refusals` writes were refused with 503 (at most 1500 writes), or one got no
// answer (status 0) within the client's time limit.
std::vector<Written> write_until_refused(HttpClient& http, int refusals) {
  std::vector<Written> out;
  int refused = 0;
  for (int i = 0; i < 1500 && refused < refusals; ++i) {
    HttpReply r = write_event(http, i);
    out.push_back({i, r.status, r.body});
    if (r.status == 0) break;
    if (r.status == 503) ++refused;
  }
  return out;
}

long count_refused(const std::vector<Written>& writes) {
  return std::count_if(writes.begin(), writes.end(),
                       [](const Written& w) { return w.status == 503; });
}

class FullDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    tmpfs_.emplace(root_ / "data", "4m");
    if (!tmpfs_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs_->error();
    start();
  }
  void TearDown() override {
    server_.reset();  // killed by its pid if still running, before the unmount
    tmpfs_.reset();
  }

  // Starts the server on the data folder; its console goes to root_/server.out.
  void start() {
    port_ = server::testing::free_port();
    server_ = std::make_unique<ServerProcess>(QX_SERVER_BINARY, root_.path());
    server_->start({"--testing", "--port", std::to_string(port_)}, {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(server_->wait_ready(port_, std::chrono::seconds(30))) << server_->output();
  }
  // Creates the bucket b and writes into it until `refusals` writes were refused with 503.
  void fill(HttpClient& http, int refusals, std::vector<Written>& out) {
    ASSERT_EQ(http.post("/api/0/buckets/b", R"({"client":"c","type":"t","hostname":"h"})").status,
              200);
    out = write_until_refused(http, refusals);
    ASSERT_NE(out.back().status, 0) << "write " << out.back().i << " got no answer";
    ASSERT_EQ(count_refused(out), refusals) << "the disk never filled";
  }
  // SIGTERM; the exit status, -1 when the server had to be killed after 30 s.
  int terminate() {
    server_->signal(SIGTERM);
    return server_->wait_exit(std::chrono::seconds(30));
  }
  fs::path log_file() const {
    for (const auto& e : fs::recursive_directory_iterator(root_ / "data")) {
      if (e.path().extension() == ".log") return e.path();
    }
    return {};
  }

  TempDir root_;
  std::optional<Tmpfs> tmpfs_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(FullDataFolder, WhileFullWritesAreRefusedAndNoneAnswered200IsLostBeyondTheReportedBatch) {
  HttpClient http(port_);
  std::vector<Written> full;
  ASSERT_NO_FATAL_FAILURE(fill(http, 30, full));
  for (const Written& w : full) {
    if (w.status == 200) continue;
    EXPECT_EQ(w.status, 503) << w.i << " " << w.body;
    EXPECT_EQ(nlohmann::json::parse(w.body)["message"].get<std::string>().rfind(kCommitFailed, 0),
              0u)
        << w.body;
  }
  EXPECT_EQ(http.get("/api/0/info").status, 200);

  // The batch that the first failed commit lost was acknowledged: the query whose flush would
  // have stored it says so, once.
  const std::string query =
      R"({"timeperiods":["2024-01-01T00:00:00+00:00/2024-01-02T00:00:00+00:00"],)"
      R"("query":["RETURN = 1;"]})";
  std::smatch first_loss;
  const std::string full_output = server_->output();
  ASSERT_TRUE(std::regex_search(
      full_output, first_loss,
      std::regex(R"(Failed to commit datastore transaction \((\d+) events lost\))")));
  const size_t window = std::stoul(first_loss[1]);
  if (window > 0) {
    HttpReply flush = http.post("/api/0/query", query);
    EXPECT_EQ(flush.status, 500) << flush.body;
    EXPECT_NE(flush.body.find(kCommitFailed), std::string::npos) << flush.body;
  }
  EXPECT_EQ(http.post("/api/0/query", query).status, 200);
  EXPECT_NE(full_output.find("[log] cannot write the log file "), std::string::npos);

  // Space returns: writes are stored again, and the log file is written again, without a
  // restart.
  ASSERT_TRUE(tmpfs_->resize("64m"));
  std::vector<Written> after;
  for (int i = 5000; i < 5020; ++i) {
    HttpReply r = write_event(http, i);
    EXPECT_EQ(r.status, 200) << r.body;
    after.push_back({i, r.status, r.body});
  }
  bool logged_again = false;
  for (int n = 0; n < 100 && !logged_again; ++n) {
    const std::string id = "after-" + std::to_string(n);
    ASSERT_EQ(
        http.post("/api/0/buckets/" + id, R"({"client":"c","type":"t","hostname":"h"})").status,
        200);
    logged_again =
        qx::testing::read_file(log_file()).find("Created bucket " + id) != std::string::npos;
    if (!logged_again) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(logged_again);
  EXPECT_NE(server_->output().find(" works again; "), std::string::npos);
  ASSERT_EQ(terminate(), 0) << server_->output();

  // After a restart: what was answered 200 is there, except the reported batch, which was
  // answered before the first refusal.
  start();
  HttpReply events = HttpClient(port_).get("/api/0/buckets/b/events");
  ASSERT_EQ(events.status, 200);
  std::set<int> stored;
  for (const auto& e : nlohmann::json::parse(events.body)) stored.insert(e["data"]["i"].get<int>());
  full.insert(full.end(), after.begin(), after.end());
  bool refused_yet = false;
  size_t missing = 0;
  for (const Written& w : full) {
    refused_yet = refused_yet || w.status == 503;
    if (w.status != 200 || stored.count(w.i) == 1) continue;
    EXPECT_FALSE(refused_yet) << "write " << w.i << " was answered 200 after a refusal and lost";
    ++missing;
  }
  EXPECT_EQ(missing, window);
  for (const Written& w : full) {
    if (w.status == 200) continue;
    EXPECT_EQ(stored.count(w.i), 0u) << "refused write " << w.i << " stored";
  }
}

// SIGTERM while the commits keep failing, a request is under way and the log file cannot be
// written: the server ends within its shut-down time, on its own.
TEST_F(FullDataFolder, SigtermEndsTheServerWhileItsDiskIsFull) {
  HttpClient http(port_);
  std::vector<Written> full;
  ASSERT_NO_FATAL_FAILURE(fill(http, 3, full));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    HttpClient own(port_);
    for (int i = 10000; !stop && i < 20000; ++i) {
      if (write_event(own, i).status == 0) break;  // the server has gone
    }
  });
  int partial = connect_loopback(port_);
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(send_all(partial,
                       "POST /api/0/buckets/b/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n[{"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int status = terminate();
  stop = true;
  writer.join();
  ::close(partial);
  EXPECT_EQ(status, 0) << "-1: SIGTERM did not end it\n" << server_->output();
  EXPECT_NE(server_->output().find("[log] cannot write the log file "), std::string::npos);
}

}  // namespace
}  // namespace qx::testing

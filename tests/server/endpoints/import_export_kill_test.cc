// The real qx-server killed (SIGKILL) in the middle of an import or an export download, then
// started again on its database: every import answered before is there, the store opens and
// serves, and the temporary folder holds no file of the killed run. The server's temporary
// files (spooled request bodies and form parts, export staging files) have no name, so the
// system removes them with the process and the folder is empty even while they are in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/server/endpoints/export_fixture.h"
#include "tests/support/loopback.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using server::testing::run_command;

int64_t count_or_failure(HttpClient& http, const std::string& bucket) {
  auto reply = http.get("/api/0/buckets/" + bucket + "/events/count");
  return reply.status == 200 ? std::stoll(reply.body) : -1;
}

std::string bundle_of(const std::string& bucket, int from, int count) {
  std::string b = bucket_json(bucket);
  b.pop_back();
  std::string out = R"({"buckets":{")" + bucket + "\":" + b + R"(,"events":[)";
  for (int i = from; i < from + count; ++i) out += (i == from ? "" : ",") + event_json(i, 1);
  return out + "]}}}";
}

// Whether every file the server holds in `dir` is one without a name.
bool all_unnamed(pid_t pid, const fs::path& dir) {
  for (const fs::path& fd : files_held_in(pid, dir)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd, ec).string();
    if (ec || target.find(" (deleted)") == std::string::npos) return false;
  }
  return true;
}

class KilledServer : public OwnTempFolderServer {
 protected:
  // Kills the server once `moment` holds, with `client` running meanwhile; checks what the
  // killed run left in the temporary folder and starts the server again.
  void kill_when(const std::function<bool()>& moment, std::jthread& client) {
    ASSERT_TRUE(eventually(moment)) << server_->log();
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_TRUE(all_unnamed(server_->pid(), tmp_));
    server_->kill();
    client.join();
    EXPECT_TRUE(fs::is_empty(tmp_));
    ASSERT_TRUE(server_->restart()) << server_->log();
  }

  // A whole download of the JSON bundle of every bucket after the restart, parsed.
  nlohmann::json whole_export() {
    Download d = download(scratch_.path(), server_->port(), "/api/0/export");
    EXPECT_EQ(d.curl_status, 0);
    return nlohmann::json::parse(d.body, nullptr, false);
  }
};

TEST_F(KilledServer, MidImportNothingAnsweredIsLostAndNoTemporaryFileStays) {
  // Answered imports, the last just before the kill: a new bucket, events merged into it (which
  // the store would otherwise commit only later) and a bucket by form.
  ASSERT_EQ(http_->post("/api/0/import", bundle_of("a", 0, 300)).status, 200);
  const fs::path form_file = scratch_ / "form.json";
  std::ofstream(form_file) << bundle_of("f", 0, 20);
  ASSERT_EQ(
      run_command({"curl", "-s", "-f", "--noproxy", "*", "-F", "buckets=@" + form_file.string(),
                   loopback_url(server_->port(), "/api/0/import")})
          .status,
      0);

  // Past the 4 MiB at which bodies and form parts go to temporary files.
  int64_t big_events = 0;
  const fs::path big_file = scratch_ / "big.json";
  std::ofstream(big_file) << big_bundle("big", 12 << 20, &big_events);
  struct Case {
    std::string name;
    std::vector<std::string> upload;  // curl's arguments for the body
    bool merging;  // into an existing bucket, killed once the merge began; else while sending
  };
  const std::vector<Case> cases = {
      {"a JSON body while it arrives",
       {"-H", "Content-Type: application/json", "--data-binary", "@" + big_file.string(),
        "--limit-rate", "2M"},
       false},
      {"a form while it arrives",
       {"-F", "buckets=@" + big_file.string(), "--limit-rate", "2M"},
       false},
      {"a JSON body while its events are stored",
       {"-H", "Content-Type: application/json", "--data-binary", "@" + big_file.string()},
       true},
  };
  int merged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(http_->post("/api/0/import", bundle_of("a", 1000 + merged * 5, 5)).status, 200);
    ++merged;
    if (c.merging) {
      ASSERT_EQ(http_->post("/api/0/buckets/big", bucket_json("big")).status, 200);
    }
    const size_t log_size = server_->log().size();

    std::vector<std::string> cmd = {"curl", "-s",        "--noproxy", "*",
                                    "-o",   "/dev/null", "-w",        "%{http_code}"};
    cmd.insert(cmd.end(), c.upload.begin(), c.upload.end());
    cmd.push_back(loopback_url(server_->port(), "/api/0/import"));
    server::testing::CommandResult sent;
    std::jthread client([&] { sent = run_command(cmd, {}, std::chrono::seconds(120)); });
    kill_when(
        [&] {
          return c.merging ? server_->log().find("Bucket 'big' already exists, merging events",
                                                 log_size) != std::string::npos
                           : !files_held_in(server_->pid(), tmp_).empty();
        },
        client);
    if (HasFatalFailure()) return;

    EXPECT_EQ(count_or_failure(*http_, "a"), 300 + merged * 5);
    EXPECT_EQ(count_or_failure(*http_, "f"), 20);
    const int64_t big = count_or_failure(*http_, "big");
    if (sent.out == "200") {
      EXPECT_EQ(big, big_events);
    } else if (c.merging) {
      EXPECT_TRUE(big == 0 || big == big_events) << big;  // one insert, whole or not at all
    } else {
      EXPECT_EQ(big, -1);  // not parsed yet
    }
    nlohmann::json bundle = whole_export();
    ASSERT_TRUE(bundle.is_object());
    EXPECT_EQ(bundle["buckets"]["a"]["events"].size(), static_cast<size_t>(300 + merged * 5));
    if (big >= 0) {
      ASSERT_EQ(http_->del("/api/0/buckets/big").status, 200);
    }
  }
  // The restarted server imports as before, and its own temporary files go too.
  ASSERT_EQ(run_command({"curl", "-s", "-f", "--noproxy", "*", "-H",
                         "Content-Type: application/json", "--data-binary", "@" + big_file.string(),
                         loopback_url(server_->port(), "/api/0/import")},
                        {}, std::chrono::seconds(120))
                .status,
            0);
  EXPECT_EQ(count_or_failure(*http_, "big"), big_events);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(KilledServer, MidExportTheStoreOpensAndNoStagingFileStays) {
  // More than the pipe and both socket buffers hold, so that a slow client keeps the copy going.
  ASSERT_EQ(http_->post("/api/0/buckets/big", bucket_json("big")).status, 200);
  for (int i = 0; i < 3; ++i) add_events(*http_, "big", i * 10000, 10000, 1000);

  struct Case {
    std::string target;
    bool copying;  // killed once the body arrives; else as soon as the staging file exists
  };
  const std::vector<Case> cases = {
      {"/api/0/export", false},
      {"/api/0/export", true},
      {"/api/0/buckets/big/export/csv", false},
      {"/api/0/buckets/big/export/csv", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target + (c.copying ? " while copying" : " while staging"));
    const fs::path dir = scratch_ / std::to_string(i);
    fs::create_directories(dir);
    std::jthread client([&] {
      (void)download(dir, server_->port(), c.target, {"--limit-rate", "100k", "--max-time", "60"});
    });
    kill_when(
        [&] {
          if (!c.copying) return !files_held_in(server_->pid(), tmp_).empty();
          std::error_code ec;
          return fs::file_size(dir / "download.out", ec) > 0 && !ec;
        },
        client);
    if (HasFatalFailure()) return;
    EXPECT_EQ(count_or_failure(*http_, "big"), 30000);
  }
  nlohmann::json bundle = whole_export();
  ASSERT_TRUE(bundle.is_object());
  EXPECT_EQ(bundle["buckets"]["big"]["events"].size(), 30000u);
  Download csv = download(scratch_.path(), server_->port(), "/api/0/buckets/big/export/csv");
  EXPECT_EQ(csv.curl_status, 0);
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 30001);
  EXPECT_TRUE(eventually([&] { return files_held_in(server_->pid(), tmp_).empty(); }));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
}  // namespace qx::testing

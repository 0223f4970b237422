// What the export and import tests share: downloads by curl with their headers, bucket and
// event texts, events posted to a live server, and the store's own export of its database to
// compare downloads with.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/endpoints/live_server.h"
#include "tests/support/files.h"

namespace qx::testing {

// One curl download: its exit status, the raw header lines and the body.
struct Download {
  int curl_status = -1;
  std::string headers;
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
  int status() const { return headers.size() > 12 ? std::stoi(headers.substr(9, 3)) : 0; }
};

// curl of `target` with the extra arguments; headers and body go through files in `dir`
// (download.head, download.out), which stay there.
Download download(const std::filesystem::path& dir, int port, const std::string& target,
                  std::vector<std::string> extra = {});

std::string bucket_json(const std::string& id);
// Event number `i`: a timestamp i seconds (and i milliseconds) into 2024, the data {"app", "n"}.
std::string event_json(int i, double duration, const std::string& app = "");
// Events from..from+count-1 posted to the bucket; `padding` characters make each app name long.
void add_events(HttpClient& http, const std::string& bucket, int from, int count,
                size_t padding = 0);

// A bundle of one bucket whose events carry a long title each, about `bytes` long; the number
// of its events in `events`.
std::string big_bundle(const std::string& bucket, size_t bytes, int64_t* events = nullptr);

// The /proc paths of the descriptors that process `pid` holds on files in `dir`: the staging
// files of a server whose temporary folder it is (an unnamed file reads "<dir>/#<n> (deleted)").
std::vector<std::filesystem::path> files_held_in(pid_t pid, const std::filesystem::path& dir);

// Waits (at most `limit`) until `done` holds, trying every 20 ms; whether it does.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A live server whose temporary folder is tmp_, so that the files it keeps or leaves there can
// be seen.
class OwnTempFolderServer : public ::testing::Test {
 protected:
  void SetUp() override;

  TempDir scratch_;
  const std::filesystem::path tmp_ = scratch_ / "tmp";
  std::optional<LiveServer> server_;
  std::optional<HttpClient> http_;
};

// The first *.db file under `root`; empty when none.
std::filesystem::path find_database(const std::filesystem::path& root);

// The store's own export of the database at `db`: the JSON bundle (one bucket or all) or CSV.
std::string store_export(const std::filesystem::path& db, std::optional<std::string> bucket,
                         bool csv);

}  // namespace qx::testing

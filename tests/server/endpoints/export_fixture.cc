/*
 * Drives a live server over HTTP and reads its database directly, so that a test can compare the
 * two. The text builders feed each other: event texts are joined into the arrays that get posted,
 * and a bucket text is reopened to hold the events of a large bundle. Downloads pass through files
 * on disk, while the store's own export comes back as one string.
 */
#include "tests/server/endpoints/export_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "datastore/datastore.h"
#include "server/endpoints/download_stream.h"
#include "tests/server/server_process.h"
#include "tests/support/loopback.h"

namespace qx::testing {

namespace fs = std::filesystem;
using server::testing::run_command;

std::string Download::header(const std::string& name) const {
  std::istringstream in(headers);
  std::string line;
  std::string prefix = name + ": ";
  while (std::getline(in, line)) {
    // getline splits at '\n' only, so the '\r' of a CRLF ending would stay in the value and break
    // exact comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= prefix.size() &&
        strncasecmp(line.c_str(), prefix.c_str(), prefix.size()) == 0)
      return line.substr(prefix.size());
  }
  return "";
}

Download download(const fs::path& dir, int port, const std::string& target,
                  std::vector<std::string> extra) {
  fs::path out = dir / "download.out";
  fs::path head = dir / "download.head";
  std::vector<std::string> args = {"curl", "-s",          "--noproxy", "*",
                                   "-D",   head.string(), "-o",        out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(loopback_url(port, target));
  Download d;
  d.curl_status = run_command(args, {}, std::chrono::seconds(120)).status;
  // The next call with the same `dir` reuses both files, so they are read here; parallel downloads
  // need separate folders.
  d.headers = read_file(head);
  d.body = read_file(out);
  return d;
}

// `id` goes in unescaped: a caller whose id holds quotes or backslashes must pass it already
// escaped for JSON.
std::string bucket_json(const std::string& id) {
  return R"({"id":")" + id +
         R"(","type":"t","client":"c","hostname":"h","created":"2024-01-01T00:00:00Z"})";
}

std::string event_json(int i, double duration, const std::string& app) {
  // For example, i = 3661 gives 01:01:01.661 and app "a0". From i = 86400 the hour wraps to 00, so
  // later numbers no longer mean later times.
  return fmt::format(
      R"({{"timestamp":"2024-01-01T{:02}:{:02}:{:02}.{:03}Z","duration":{},"data":{{"app":"{}","n":{}}}}})",
      (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000, duration,
      app.empty() ? "a" + std::to_string(i % 7) : app, i);
}

void add_events(HttpClient& http, const std::string& bucket, int from, int count, size_t padding) {
  std::string body = "[";
  for (int i = from; i < from + count; ++i) {
    if (i != from) body += ',';
    body += event_json(i, 0.5, padding ? std::string(padding, 'p') : "");
  }
  body += "]";
  // A failed ASSERT here leaves only this function; the calling test goes on.
  ASSERT_EQ(http.post("/api/0/buckets/" + bucket + "/events", body).status, 200);
}

std::string big_bundle(const std::string& bucket, size_t bytes, int64_t* events) {
  std::string b = bucket_json(bucket);
  // Drops the closing brace so that "events" can follow as one more member; the final "]}}}"
  // closes the array, bucket, map and bundle.
  b.pop_back();
  std::string out = R"({"buckets":{")" + bucket + "\":" + b + R"(,"events":[)";
  const std::string title(1000, 't');
  for (int i = 0; out.size() < bytes; ++i) {
    if (i != 0) out += ',';
    out += fmt::format(
        R"({{"timestamp":"2024-02-01T00:00:00.{:06}Z","duration":1,"data":{{"n":{},"title":"{}"}}}})",
        i % 1000000, i, title);
    if (events) *events = i + 1;
  }
  return out + "]}}}";
}

std::vector<fs::path> files_held_in(pid_t pid, const fs::path& dir) {
  std::vector<fs::path> held;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(e.path(), link_ec).string();
    // The trailing slash keeps out siblings such as "<dir>2"; a descriptor closed since the
    // listing fails readlink and is skipped.
    if (!link_ec && target.rfind(dir.string() + "/", 0) == 0) held.push_back(e.path());
  }
  return held;
}

void OwnTempFolderServer::SetUp() {
  fs::create_directories(tmp_);
  server_.emplace("", std::vector<std::string>{"TMPDIR=" + tmp_.string()});
  http_.emplace(server_->port());
}

fs::path find_database(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".db") return e.path();
  }
  return {};
}

std::string store_export(const fs::path& db, std::optional<std::string> bucket, bool csv) {
  auto store = datastore::Datastore::open(db.string(), {});
  auto file = server::endpoints::create_staging_file();
  if (!file) return "no staging file";
  // CSV needs a bucket, since `*bucket` is undefined on an empty optional.
  datastore::StoreResult<datastore::StagingFile> written =
      csv ? store.call(datastore::request::ExportEventsCsv{*bucket, std::nullopt, std::nullopt,
                                                           std::nullopt, std::move(*file)})
          : store.call(datastore::request::ExportBucketsJson{bucket, std::move(*file)});
  if (!written) return written.error().debug();
  std::string out;
  std::rewind(written->get());
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, written->get())) > 0;) out.append(buf, n);
  store.close();
  return out;
}

}  // namespace qx::testing

// The export downloads of the real qx-server while they stream: each the store's own export
// byte for byte, a client that leaves in the middle, a staging file cut short under the copy,
// the store failing before and after the body has begun, a large download read slowly while
// heartbeats keep coming, heartbeats while the export is written and an export after them, and
// many downloads at once and in a row.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "tests/server/endpoints/export_fixture.h"
#include "tests/support/tmpfs.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Whether the body of download() into `dir` has begun to arrive within `limit`.
bool body_started(const fs::path& dir, std::chrono::seconds limit) {
  return eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(dir / "download.out", ec) > 0 && !ec;
      },
      limit);
}

// The server's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A server whose temporary folder is tmp_, so that its staging files can be found, and whose
// bucket "big" holds 30,000 events of about 1 KB: more than what the pipe and both socket
// buffers hold together.
class BigBucketDownload : public OwnTempFolderServer {
 protected:
  void SetUp() override {
    OwnTempFolderServer::SetUp();
    ASSERT_EQ(http_->post("/api/0/buckets/big", bucket_json("big")).status, 200);
    for (int i = 0; i < 3; ++i) add_events(*http_, "big", i * 10000, 10000, 1000);
  }
};

TEST_F(BigBucketDownload, AClientLeavingMidDownloadEndsTheCopyAndTheServerGoesOn) {
  LiveServer& server = *server_;

  Download cut = download(scratch_.path(), server.port(), "/api/0/export",
                          {"--limit-rate", "100k", "--max-time", "5"});
  EXPECT_EQ(cut.curl_status, 28);  // curl's time-out
  EXPECT_EQ(cut.status(), 200);
  EXPECT_TRUE(eventually([&] {
    return server.log().find("Export stream copy failed: Broken pipe") != std::string::npos;
  })) << server.log();
  EXPECT_TRUE(eventually([&] { return files_held_in(server.pid(), tmp_).empty(); }));

  Download whole = download(scratch_.path(), server.port(), "/api/0/export");
  EXPECT_EQ(whole.curl_status, 0);
  auto bundle = nlohmann::json::parse(whole.body);
  EXPECT_EQ(bundle["buckets"]["big"]["events"].size(), 30000u);
  EXPECT_TRUE(server.serving());
}

// The staging file cut short under the copy (truncated by another process through /proc,
// standing in for a file that can no longer be read whole): the copy finds its end before the
// size the store wrote, so the chunked body ends without its last chunk and curl reports an
// incomplete transfer instead of a short file that looks complete.
TEST_F(BigBucketDownload, AStagingFileCutShortUnderTheCopyEndsTheBodyIncomplete) {
  LiveServer& server = *server_;

  struct Case {
    std::string target;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"/api/0/export", "Export stream copy failed: the staging file changed under the copy"},
      {"/api/0/buckets/big/export/csv",
       "CSV export copy failed: the staging file changed under the copy"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    const fs::path dir = scratch_ / std::to_string(i);
    fs::create_directories(dir);
    Download cut;
    std::jthread client([&] {
      cut = download(dir, server.port(), c.target, {"--limit-rate", "4M"});
    });
    // Body bytes come once the staging file holds its first piece, maybe while the store
    // still writes it.
    ASSERT_TRUE(body_started(dir, std::chrono::seconds(30)));
    auto held = files_held_in(server.pid(), tmp_);
    ASSERT_FALSE(held.empty());
    // The writer's descriptor and the copy's name one staging file.
    for (const fs::path& fd : held) EXPECT_EQ(fs::read_symlink(fd), fs::read_symlink(held[0]));
    ASSERT_EQ(::truncate(held[0].c_str(), 0), 0) << strerror(errno);
    client.join();
    EXPECT_EQ(cut.curl_status, 18);  // curl: transfer closed with outstanding read data
    EXPECT_EQ(cut.status(), 200);
    EXPECT_TRUE(eventually([&] { return server.log().find(c.line) != std::string::npos; }))
        << server.log();
    EXPECT_TRUE(eventually([&] { return files_held_in(server.pid(), tmp_).empty(); }));
  }
  Download whole = download(scratch_.path(), server.port(), "/api/0/buckets/big/export/csv");
  EXPECT_EQ(whole.curl_status, 0);
  EXPECT_EQ(std::count(whole.body.begin(), whole.body.end(), '\n'), 30001);
}

// Each download, streamed behind the store's writer, is byte for byte the store's own export:
// the three routes over a bucket of 30 MB (many pieces, copied while the store still writes)
// and over a bucket smaller than the first piece (sent once the whole export is written).
TEST_F(BigBucketDownload, EachDownloadIsTheStoresOwnExportByteForByte) {
  LiveServer& server = *server_;
  ASSERT_EQ(http_->post("/api/0/buckets/small", bucket_json("small")).status, 200);
  add_events(*http_, "small", 0, 20, 100);

  struct Case {
    std::string target;
    std::optional<std::string> bucket;
    bool csv;
  };
  const std::vector<Case> cases = {
      {"/api/0/export", std::nullopt, false},
      {"/api/0/buckets/big/export", "big", false},
      {"/api/0/buckets/big/export/csv", "big", true},
      {"/api/0/buckets/small/export", "small", false},
      {"/api/0/buckets/small/export/csv", "small", true},
  };
  std::vector<Download> got;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = scratch_ / std::to_string(i);
    fs::create_directories(dir);
    got.push_back(download(dir, server.port(), cases[i].target));
  }
  server.stop();
  fs::path db = find_database(server.root());
  ASSERT_FALSE(db.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(got[i].curl_status, 0);
    EXPECT_EQ(got[i].status(), 200);
    const std::string want = store_export(db, c.bucket, c.csv);
    EXPECT_GT(want.size(), 1000u);
    EXPECT_EQ(got[i].body.size(), want.size());
    EXPECT_TRUE(got[i].body == want);
  }
}

// The staging files on a tmpfs too small for the export. A store failure before the staging
// file holds the first piece of the export is answered 500 with the store's message; one after
// the status line has gone out cuts the chunked body off without its last chunk. Either way
// the staging file goes and the server answers on. Mounting needs root (CI runs as root).
TEST(ExportRoutes, AStoreFailureIsA500BeforeTheFirstPieceAndCutsTheBodyAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir scratch;
  const fs::path tmp = scratch / "tmp";
  Tmpfs tmpfs(tmp, "64m");  // room for the request bodies that store the events
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  LiveServer server("", {"TMPDIR=" + tmp.string()});
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/buckets/big", bucket_json("big")).status, 200);
  add_events(http, "big", 0, 6000, 1000);  // about 6 MB in either export

  struct Case {
    std::string tmpfs_size;
    std::string target;
    bool begun;  // whether the first piece fits, so that the status line goes out
    std::string line;
  };
  // Under ThreadSanitizer the server's runtime keeps a file of 512 KiB in its TMPDIR, so the
  // smaller size leaves it room and still holds less than the first piece.
  const std::vector<Case> cases = {
      {"768k", "/api/0/export", false, "Export stream failed: "},
      {"768k", "/api/0/buckets/big/export/csv", false, "CSV export serialization failed: "},
      {"3m", "/api/0/export", true, "Export stream failed: "},
      {"3m", "/api/0/buckets/big/export/csv", true, "CSV export serialization failed: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target + " on " + c.tmpfs_size);
    // Shrinking waits until the files of earlier requests are gone.
    ASSERT_TRUE(eventually([&] { return tmpfs.resize(c.tmpfs_size); }));
    const fs::path dir = scratch / std::to_string(i);
    fs::create_directories(dir);
    Download d = download(dir, server.port(), c.target);
    if (c.begun) {
      EXPECT_EQ(d.status(), 200);
      EXPECT_EQ(d.curl_status, 18);  // curl: transfer closed with outstanding read data
      EXPECT_TRUE(eventually([&] {
        std::string log = server.log();
        size_t at = log.find(c.line);
        return at != std::string::npos &&
               log.find("No space left on device", at) != std::string::npos;
      })) << server.log();
    } else {
      EXPECT_EQ(d.status(), 500);
      auto body = nlohmann::json::parse(d.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << d.body;
      std::string message = body.value("message", "");
      EXPECT_EQ(message.rfind(c.line, 0), 0u) << message;
      EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    }
    EXPECT_TRUE(eventually([&] { return files_held_in(server.pid(), tmp).empty(); }));
    EXPECT_TRUE(server.serving());
  }
  ASSERT_TRUE(tmpfs.resize("64m"));
  Download whole = download(scratch.path(), server.port(), "/api/0/buckets/big/export/csv");
  EXPECT_EQ(whole.curl_status, 0);
  EXPECT_EQ(std::count(whole.body.begin(), whole.body.end(), '\n'), 6001);
}

// A download much larger than every buffer on its way, read slowly: while the copy waits on
// the client, the store is free, so heartbeats keep being answered; the download still comes
// whole, byte for byte, and the server's memory does not grow with it.
TEST(ExportRoutes, ASlowLargeDownloadLeavesHeartbeatsAnsweredAndMemoryFlat) {
  // Storing the events takes most of the test's time, about 0.2 ms each under ASan, which is
  // why there are 60k of them rather than a million; long titles make the download 36 MB.
  constexpr int kEvents = 60'000;
  TempDir scratch;
  LiveServer server;
  HttpClient http(server.port());
  std::string bundle = R"({"buckets":{"big":)" + bucket_json("big");
  bundle.pop_back();
  bundle += R"(,"events":[)";
  for (int i = 0; i < kEvents; ++i) {
    if (i) bundle += ',';
    bundle += fmt::format(R"({{"timestamp":"2024-01-{:02}T{:02}:{:02}:{:02}Z","duration":1.0,)"
                          R"("data":{{"app":"app{}","title":"{} {}"}}}})",
                          1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60, i % 50,
                          std::string(500, 't'), i);
  }
  bundle += "]}}}";
  ASSERT_EQ(http.post("/api/0/import", bundle).status, 200);
  bundle = {};
  ASSERT_EQ(http.post("/api/0/buckets/hb", bucket_json("hb")).status, 200);

  Download slow;
  std::atomic<bool> finished{false};
  std::jthread client([&] {
    slow = download(scratch.path(), server.port(), "/api/0/buckets/big/export",
                    {"--limit-rate", "8M"});
    finished = true;
  });
  ASSERT_TRUE(body_started(scratch.path(), std::chrono::seconds(120)));
  const long rss_at_start = resident_kib(server.pid());
  long rss_peak = rss_at_start;
  std::chrono::milliseconds slowest{0};
  int beats = 0;
  for (; !finished; ++beats) {
    auto sent = std::chrono::steady_clock::now();
    std::string beat = fmt::format(
        R"({{"timestamp":"2025-01-01T{:02}:{:02}:{:02}Z","duration":0,"data":{{"k":1}}}})",
        beats / 3600, (beats / 60) % 60, beats % 60);
    ASSERT_EQ(http.post("/api/0/buckets/hb/heartbeat?pulsetime=5", beat).status, 200);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - sent));
    rss_peak = std::max(rss_peak, resident_kib(server.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  client.join();
  EXPECT_EQ(slow.curl_status, 0);
  EXPECT_GE(beats, 10);
  // Bounded by the handling of a heartbeat, not by the download of several seconds.
  EXPECT_LT(slowest, std::chrono::seconds(2));
  EXPECT_GT(slow.body.size(), 30'000'000u);
  // A body held in memory, or a leak per chunk, would grow by about the whole download; what
  // AddressSanitizer keeps besides stays far below half of it. ThreadSanitizer's bookkeeping
  // grows with the traffic itself, so there the figure says nothing.
  if (!kThreadSanitizer) {
    EXPECT_LT((rss_peak - rss_at_start) * 1024, static_cast<long>(slow.body.size() / 2))
        << rss_at_start << " KiB at the start, " << rss_peak << " KiB at the peak";
  }

  server.stop();
  fs::path db = find_database(server.root());
  ASSERT_FALSE(db.empty());
  EXPECT_TRUE(slow.body == store_export(db, "big", false));
}

// What the files that process `pid` holds in `dir` hold together (the staging files of the
// downloads under way).
uint64_t bytes_held(pid_t pid, const fs::path& dir) {
  uint64_t total = 0;
  for (const fs::path& held : files_held_in(pid, dir)) {
    std::error_code ec;
    uint64_t size = fs::file_size(held, ec);
    if (!ec) total += size;
  }
  return total;
}

// While the store writes large exports of every bucket into their staging files (two at once,
// one after the other, each a second or more of work under the sanitizers), heartbeats are answered
// at the pace of a heartbeat, not at that of the exports, and an export started after a heartbeat
// was answered holds it. The downloads are read slowly, so that their staging files stay to be
// seen.
TEST_F(BigBucketDownload, HeartbeatsAreAnsweredWhileExportsAreWrittenAndTheNextExportHoldsThem) {
  constexpr size_t kDownloads = 2;
  LiveServer& server = *server_;
  ASSERT_EQ(http_->post("/api/0/import", big_bundle("large", 40 << 20)).status, 200);
  ASSERT_EQ(http_->post("/api/0/buckets/hb", bucket_json("hb")).status, 200);

  struct Beat {
    uint64_t staged;  // what the staging files held when the heartbeat was sent
    std::chrono::milliseconds took;
  };
  std::vector<Beat> beats;
  std::vector<Download> slow(kDownloads);
  std::atomic<size_t> finished{0};
  {
    std::vector<std::jthread> clients;
    for (size_t c = 0; c < kDownloads; ++c) {
      clients.emplace_back([&, c] {
        const fs::path dir = scratch_ / fmt::format("slow{}", c);
        fs::create_directories(dir);
        slow[c] = download(dir, server.port(), "/api/0/export", {"--limit-rate", "16M"});
        ++finished;
      });
    }
    ASSERT_TRUE(eventually([&] { return bytes_held(server.pid(), tmp_) > 0 || finished > 0; },
                           std::chrono::seconds(60)));
    for (int i = 0; finished < kDownloads; ++i) {
      const uint64_t staged = bytes_held(server.pid(), tmp_);
      auto sent = std::chrono::steady_clock::now();
      std::string beat = fmt::format(
          R"({{"timestamp":"2025-01-01T00:{:02}:{:02}Z","duration":0,"data":{{"k":1}}}})",
          (i / 60) % 60, i % 60);
      ASSERT_EQ(http_->post("/api/0/buckets/hb/heartbeat?pulsetime=5", beat).status, 200);
      beats.push_back({staged, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - sent)});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  uint64_t downloaded = 0;
  for (const Download& d : slow) {
    ASSERT_EQ(d.curl_status, 0);
    ASSERT_GT(d.body.size(), 70'000'000u);
    downloaded += d.body.size();
  }
  // Sent before the staging files held every export: the store was still writing one.
  const auto during = std::count_if(beats.begin(), beats.end(), [&](const Beat& b) {
    return b.staged > 0 && b.staged < downloaded;
  });
  EXPECT_GE(during, 1);
  for (const Beat& b : beats) {
    EXPECT_LT(b.took, std::chrono::milliseconds(500))
        << "sent with " << b.staged << " bytes staged";
  }

  ASSERT_EQ(http_
                ->post("/api/0/buckets/hb/heartbeat?pulsetime=5",
                       R"({"timestamp":"2025-06-01T00:00:00Z","duration":0,"data":{"k":"last"}})")
                .status,
            200);
  for (const std::string target : {"/api/0/buckets/hb/export", "/api/0/buckets/hb/export/csv"}) {
    SCOPED_TRACE(target);
    Download after = download(scratch_.path(), server.port(), target);
    EXPECT_EQ(after.status(), 200);
    EXPECT_NE(after.body.find("last"), std::string::npos) << after.body;
  }
}

// Many downloads in a row over a bucket of about 4 MB, alone and then eight at once with reads
// of its events beside them: each comes whole, byte for byte the first download of its route. A
// download whose next chunk is never resumed sits until the server's write time-out (60 s)
// closes it without its last chunk, which curl reports; --max-time only bounds the test. Alone,
// nothing else wakes the server's threads to resume it.
TEST(ExportRoutes, ManyDownloadsAtOnceAndInARowEachComeWhole) {
  TempDir scratch;
  LiveServer server;
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/buckets/b", bucket_json("b")).status, 200);
  add_events(http, "b", 0, 4000, 1000);

  struct Route {
    std::string target;
    std::optional<std::string> bucket;
    bool csv;
  };
  const std::vector<Route> routes = {
      {"/api/0/export", std::nullopt, false},
      {"/api/0/buckets/b/export", "b", false},
      {"/api/0/buckets/b/export/csv", "b", true},
  };
  std::vector<std::string> first;
  for (size_t r = 0; r < routes.size(); ++r) {
    const fs::path dir = scratch / ("first" + std::to_string(r));
    fs::create_directories(dir);
    Download d = download(dir, server.port(), routes[r].target);
    ASSERT_EQ(d.curl_status, 0) << routes[r].target;
    first.push_back(std::move(d.body));
  }

  struct Got {
    size_t route;
    int curl_status;
    int status;
    size_t size;
    bool same;
  };
  // `clients` at once, each `in_a_row` downloads one after another on fresh connections.
  auto check_downloads = [&](int clients, int in_a_row, bool reads_beside) {
    std::vector<std::vector<Got>> got(static_cast<size_t>(clients));
    std::atomic<int> running{clients};
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          for (int i = 0; i < in_a_row; ++i) {
            const size_t r = static_cast<size_t>(c + i) % routes.size();
            const fs::path dir = scratch / fmt::format("{}-{}", c, i);
            fs::create_directories(dir);
            Download d = download(dir, server.port(), routes[r].target, {"--max-time", "120"});
            got[c].push_back({r, d.curl_status, d.status(), d.body.size(), d.body == first[r]});
            fs::remove_all(dir);
          }
          --running;
        });
      }
      while (reads_beside && running > 0) {
        EXPECT_EQ(http.get("/api/0/buckets/b/events?limit=20").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (int c = 0; c < clients; ++c) {
      ASSERT_EQ(got[c].size(), static_cast<size_t>(in_a_row));
      for (size_t i = 0; i < got[c].size(); ++i) {
        const Got& g = got[c][i];
        SCOPED_TRACE(fmt::format("client {}, download {}: {}", c, i, routes[g.route].target));
        EXPECT_EQ(g.curl_status, 0);
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.size, first[g.route].size());
        EXPECT_TRUE(g.same);
      }
    }
  };
  struct Phase {
    int clients;
    int in_a_row;
    bool reads_beside;
  };
  for (const Phase& phase : {Phase{1, 24, false}, Phase{8, 5, true}}) {
    SCOPED_TRACE(fmt::format("{} at once, {} in a row", phase.clients, phase.in_a_row));
    check_downloads(phase.clients, phase.in_a_row, phase.reads_beside);
  }

  server.stop();
  fs::path db = find_database(server.root());
  ASSERT_FALSE(db.empty());
  for (size_t r = 0; r < routes.size(); ++r) {
    SCOPED_TRACE(routes[r].target);
    const std::string want = store_export(db, routes[r].bucket, routes[r].csv);
    EXPECT_GT(want.size(), 4'000'000u);
    EXPECT_TRUE(first[r] == want);
  }
}

}  // namespace
}  // namespace qx::testing

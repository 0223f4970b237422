// The export downloads and the imports of the real qx-server, driven with curl: headers and
// bytes of each download against the store's own export of the same database, failures before
// the first byte; import round trips, de-duplication, privacy filters, id rules and malformed
// bodies; large imports read from temporary files, with the server's memory bounded and no file
// left. (Downloads while they stream: export_stream_test.cc.)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "server/endpoints/export.h"
#include "tests/server/endpoints/export_fixture.h"
#include "tests/server/endpoints/route_table.h"
#include "tests/support/loopback.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using server::testing::run_command;

// curl -F with the given form arguments, to /api/0/import; the status and the body.
std::pair<int, std::string> post_form(int port, std::vector<std::string> form) {
  std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "-w", "\n%{http_code}"};
  args.insert(args.end(), form.begin(), form.end());
  args.push_back(loopback_url(port, "/api/0/import"));
  auto r = run_command(args, {}, std::chrono::seconds(120));
  size_t nl = r.out.rfind('\n');
  return {std::stoi(r.out.substr(nl + 1)), r.out.substr(0, nl)};
}

TEST(SanitizeExportFilename, ReplacesControlsQuotesSemicolonsAndBackslashesOnly) {
  using server::endpoints::sanitize_export_filename;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-name_1.json", "plain-name_1.json"},
      {"a\"b;c\\d", "a_b_c_d"},
      {std::string("n\0l\x1f\x7f", 5), "n_l__"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "__\xC2\xA0"},  // C1 controls; U+00A0 stays
      {"dir/sub name.json", "dir/sub name.json"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_export_filename(in), out) << in;
}

TEST(ExportRoutes, HeadersFileNamesAndBytesMatchTheStoreExport) {
  TempDir scratch;
  LiveServer server;
  HttpClient http(server.port());
  const int port = server.port();

  Download none = download(scratch.path(), port, "/api/0/export");
  EXPECT_EQ(none.status(), 200);
  EXPECT_EQ(none.header("Content-Disposition"), "attachment; filename=\"qx-buckets-export.json\"");
  EXPECT_EQ(none.header("Content-Type"), "application/json");
  EXPECT_EQ(none.header("Transfer-Encoding"), "chunked");

  ASSERT_EQ(http.post("/api/0/buckets/a", bucket_json("a")).status, 200);
  add_events(http, "a", 0, 3000);
  Download one = download(scratch.path(), port, "/api/0/export");
  EXPECT_EQ(one.header("Content-Disposition"), "attachment; filename=\"qx-bucket-export_a.json\"");

  // '"', ';', '\' and a control character become '_'; '/' and other characters stay.
  const std::string odd_path = "x%22y%3Bz%5Cw%09v%C3%A9";
  ASSERT_EQ(
      http.post("/api/0/buckets/" + odd_path, bucket_json("x\\\"y;z\\\\w\\tv\xC3\xA9")).status,
      200);
  Download all = download(scratch.path(), port, "/api/0/export");
  EXPECT_EQ(all.header("Content-Disposition"), "attachment; filename=\"qx-buckets-export.json\"");
  Download odd = download(scratch.path(), port, "/api/0/buckets/" + odd_path + "/export");
  EXPECT_EQ(odd.status(), 200);
  EXPECT_EQ(odd.header("Content-Disposition"),
            "attachment; filename=\"qx-bucket-export_x_y_z_w_v\xC3\xA9.json\"");
  Download a = download(scratch.path(), port, "/api/0/buckets/a/export");
  Download csv = download(scratch.path(), port, "/api/0/buckets/a/export/csv");
  EXPECT_EQ(csv.status(), 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv");
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"qx-events-export-a.csv\"");
  Download far =
      download(scratch.path(), port, "/api/0/buckets/a/export/csv?start=3000-01-01T00:00:00Z");
  EXPECT_EQ(far.status(), 200);  // no range test: the store clamps it

  run_cases(
      http,
      {
          {"GET", "/api/0/buckets/nope/export", "", 404,
           message("The requested bucket 'nope' does not exist")},
          {"GET", "/api/0/buckets/nope/export/csv", "", 404,
           message("The requested bucket 'nope' does not exist")},
          {"GET", "/api/0/buckets/a/export/csv?start=yesterday", "", 400,
           "{\"message\":\"Failed to parse starttime, datetime needs to be in rfc3339 format: ",
           true},
          {"GET", "/api/0/buckets/a/export/csv?start=2024-01-01T00:00:00Z&end=x", "", 400,
           "{\"message\":\"Failed to parse endtime, datetime needs to be in rfc3339 format: ",
           true},
      });

  server.stop();
  fs::path db = find_database(server.root());
  ASSERT_FALSE(db.empty());
  EXPECT_EQ(all.body, store_export(db, std::nullopt, false));
  EXPECT_EQ(a.body, store_export(db, "a", false));
  EXPECT_EQ(csv.body, store_export(db, "a", true));
  EXPECT_GT(a.body.size(), 100'000u);
  EXPECT_NE(all.body, a.body);
}

// The CSV download reads `limit` strictly: given, it must be an unsigned 64-bit number, where the
// events list takes an unreadable one as absent.
TEST(ExportRoutes, ACsvLimitThatIsNotAnUnsignedNumberIsRefusedWith422) {
  LiveServer server;
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/buckets/a", bucket_json("a")).status, 200);
  add_events(http, "a", 0, 3);
  struct Case {
    std::string query;
    long status;
    long rows;  // records after the header
  };
  const std::vector<Case> cases = {
      {"", 200, 3},
      {"?limit=0", 200, 0},
      {"?limit=2", 200, 2},
      {"?limit=%2B1", 200, 1},
      {"?limit=18446744073709551615", 200, 3},
      {"?limit=-1", 422, 0},
      {"?limit=abc", 422, 0},
      {"?limit=", 422, 0},
      {"?limit", 422, 0},
      {"?limit=1.5", 422, 0},
      {"?limit=18446744073709551616", 422, 0},
      {"?limit=%201", 422, 0},
      {"?start=2024-01-01T00:00:00Z&limit=x", 422, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = http.get("/api/0/buckets/a/export/csv" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, message("Unprocessable Entity"));
      continue;
    }
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), c.rows + 1) << r.body;
  }
  EXPECT_EQ(http.get("/api/0/buckets/a/events?limit=-1").status, 200);
}

TEST(ExportRoutes, AStagingFailureIsA500BeforeAnyByte) {
  TempDir scratch;
  LiveServer server("", {"TMPDIR=" + (scratch / "missing").string()});
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/buckets/a", bucket_json("a")).status, 200);
  run_cases(http, {
                      {"GET", "/api/0/export", "", 500,
                       message("Failed to create export staging file: No such file or directory")},
                      {"GET", "/api/0/buckets/a/export", "", 500,
                       message("Failed to create export staging file: No such file or directory")},
                      {"GET", "/api/0/buckets/a/export/csv", "", 500,
                       message("Failed to create CSV staging file: No such file or directory")},
                  });
  EXPECT_TRUE(server.serving());
}

std::string exported(const fs::path& dir, int port) {
  return download(dir, port, "/api/0/export").body;
}

// An export without its event ids, which an import assigns afresh.
nlohmann::json without_ids(const std::string& text) {
  auto bundle = nlohmann::json::parse(text);
  for (auto& [key, bucket] : bundle["buckets"].items()) {
    for (auto& e : bucket["events"]) e.erase("id");
  }
  return bundle;
}

TEST(ImportRoutes, RoundTripAndReimportStoreEveryEventOnce) {
  TempDir scratch;
  fs::path bundle_file = scratch / "bundle.json";
  std::string first;
  {
    LiveServer origin;
    HttpClient http(origin.port());
    ASSERT_EQ(http.post("/api/0/buckets/a", bucket_json("a")).status, 200);
    ASSERT_EQ(http.post("/api/0/buckets/b", bucket_json("b")).status, 200);
    add_events(http, "a", 0, 500);
    add_events(http, "b", 1000, 20);
    first = exported(scratch.path(), origin.port());
    std::ofstream(bundle_file) << first;
  }
  LiveServer copy;
  HttpClient http(copy.port());
  auto [status, body] = post_form(copy.port(), {"-F", "buckets=@" + bundle_file.string()});
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "");
  EXPECT_EQ(without_ids(exported(scratch.path(), copy.port())), without_ids(first));

  // Again by each route: nothing is stored twice.
  EXPECT_EQ(http.post("/api/0/import", first).status, 200);
  EXPECT_EQ(
      post_form(copy.port(), {"-F", "other=1", "-F", "buckets=<" + bundle_file.string()}).first,
      200);
  EXPECT_NE(copy.log().find("Bucket 'a' already exists, merging events"), std::string::npos);
  EXPECT_EQ(without_ids(exported(scratch.path(), copy.port())), without_ids(first));

  // A plain value part fills a fresh server too.
  LiveServer plain;
  EXPECT_EQ(post_form(plain.port(), {"-F", "buckets=<" + bundle_file.string()}).first, 200);
  EXPECT_EQ(without_ids(exported(scratch.path(), plain.port())), without_ids(first));
}

int64_t event_count(HttpClient& http, const std::string& bucket) {
  return std::stoll(http.get("/api/0/buckets/" + bucket + "/events/count").body);
}

// Descriptors of the process open on files under `folder`.
int files_open_in(pid_t pid, const fs::path& folder) {
  int n = 0;
  const std::string prefix = fs::canonical(folder).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// A field of /proc/<pid>/status in KiB ("RssAnon").
int64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// curl with `args` against /api/0/import while the server's anonymous memory is sampled; the
// HTTP status and the highest sample in bytes.
std::pair<int, int64_t> import_sampled(const LiveServer& server, std::vector<std::string> args) {
  std::vector<std::string> cmd = {"curl", "-s",        "--noproxy", "*",
                                  "-o",   "/dev/null", "-w",        "%{http_code}"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(loopback_url(server.port(), "/api/0/import"));
  std::atomic<bool> done{false};
  server::testing::CommandResult result;
  std::thread client([&] {
    result = run_command(cmd, {}, std::chrono::seconds(240));
    done = true;
  });
  int64_t peak = 0;
  while (!done) {
    peak = std::max(peak, status_kib(server.pid(), "RssAnon") * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  client.join();
  return {result.status == 0 ? std::stoi(result.out) : -1, peak};
}

TEST(ImportRoutes, LargeBundlesAreParsedFromTemporaryFilesThatNeverStay) {
  TempDir scratch;
  fs::create_directories(scratch / "tmp");
  LiveServer server("", {"TMPDIR=" + (scratch / "tmp").string()});
  HttpClient http(server.port());
  // Past the 4 MiB at which bodies and parts go to temporary files.
  const fs::path file = scratch / "bundle.json";
  int64_t events = 0;
  std::ofstream(file) << big_bundle("filepart", 12 << 20, &events);
  auto [status, body] = post_form(server.port(), {"-F", "buckets=@" + file.string()});
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(event_count(http, "filepart"), events);
  std::ofstream(file) << big_bundle("jsonbody", 12 << 20);
  EXPECT_EQ(http.post("/api/0/import", read_file(file)).status, 200);
  EXPECT_EQ(event_count(http, "jsonbody"), events);
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
  EXPECT_EQ(files_open_in(server.pid(), scratch / "tmp"), 0);

  // Over the limits: refused before the body is read.
  for (std::string type : {"application/json", "multipart/form-data; boundary=XyZ"}) {
    int fd = connect_loopback(static_cast<uint16_t>(server.port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /api/0/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                 type + "\r\nContent-Length: 1000000001\r\n\r\n{"));
    std::string reply = receive(fd, std::chrono::seconds(5));
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
  }
  EXPECT_TRUE(server.serving());
}

TEST(ImportRoutes, TheServersMemoryForALargeImportIsBoundedByTheParsedBundle) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's bookkeeping grows with the memory a run touches";
#endif
  TempDir scratch;
  const fs::path small = scratch / "small.json";
  std::ofstream(small) << big_bundle("small", 64 << 10);
  // The body is not held in memory, as a whole or as its `buckets` part, and the events are
  // read again from its text a batch at a time as the store takes them: what grows is little
  // more than the text's own pages (the parsed bundle alone was about 1.4 times the text here,
  // 2.7 with a copy of the events, 3.7 and 4.7 when the body and the part were held too).
#if defined(__SANITIZE_ADDRESS__)
  const double factor = 3.0;  // the sanitizer's shadow and red zones (1.9); freed memory not kept
  const std::vector<std::string> env = {"ASAN_OPTIONS=quarantine_size_mb=0:abort_on_error=1"};
#elif defined(__SANITIZE_THREAD__)
  // Its shadow memory and history grow far past the heap (about 11 times the text here), so
  // there the figure says nothing and only the imports are checked.
  const double factor = std::numeric_limits<double>::infinity();
  const std::vector<std::string> env;
#else
  const double factor = 2.2;
  const std::vector<std::string> env;
#endif
  const int64_t size = 100 << 20;
  for (std::string route : {"form", "json"}) {
    SCOPED_TRACE(route);
    LiveServer server("", env);  // a fresh one: freed memory stays with the process
    auto [small_status, small_peak] = import_sampled(server, {"-F", "buckets=@" + small.string()});
    ASSERT_EQ(small_status, 200);
    const fs::path file = scratch / (route + ".json");
    std::ofstream(file) << big_bundle(route, size);
    auto [status, peak] = route == "form"
                              ? import_sampled(server, {"-F", "buckets=@" + file.string()})
                              : import_sampled(server, {"-H", "Content-Type: application/json",
                                                        "--data-binary", "@" + file.string()});
    ASSERT_EQ(status, 200);
    EXPECT_LT(static_cast<double>(peak - small_peak), factor * size)
        << "peak " << peak << ", small " << small_peak;
    fs::remove(file);
  }
}

nlohmann::json events_of(HttpClient& http, const std::string& bucket) {
  return nlohmann::json::parse(http.get("/api/0/buckets/" + bucket + "/events").body);
}

std::string bundle_with(const std::string& bucket, const std::vector<std::string>& events) {
  std::string list;
  for (const auto& e : events) list += (list.empty() ? "" : ",") + e;
  std::string b = bucket_json(bucket);
  b.pop_back();
  return R"({"buckets":{"k":)" + b + R"(,"events":[)" + list + "]}}}";
}

TEST(ImportRoutes, MergeFollowsPrivacyFiltersAndEventIds) {
  LiveServer server;
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/settings/privacy_filters",
                      R"([{"enabled":true,"bucket_prefix":"p","field":"app","pattern":"secret",
                           "action":"drop","replacement":""},
                          {"enabled":true,"bucket_prefix":"p","field":"app","pattern":"mail",
                           "action":"redact","replacement":"[hidden]"}])")
                .status,
            201);
  std::string bundle =
      bundle_with("p", {event_json(1, 1, "secret"), event_json(2, 1, "mail"), event_json(3, 1)});
  ASSERT_EQ(http.post("/api/0/import", bundle).status, 200);
  auto stored = events_of(http, "p");
  ASSERT_EQ(stored.size(), 2u);  // the secret one dropped
  EXPECT_EQ(stored[1]["data"]["app"], "[hidden]");
  // The redacted twin is recognised by the preview's key; the dropped one never comes back.
  ASSERT_EQ(http.post("/api/0/import", bundle).status, 200);
  EXPECT_EQ(events_of(http, "p").size(), 2u);

  // Ids: the same timestamp and a longer duration replaces; a shorter one with equal data is
  // dropped; another timestamp (outside the stored event, which the fetch would cut to the
  // incoming span), or an unknown id, is a new event.
  ASSERT_EQ(http.post("/api/0/buckets/q", bucket_json("q")).status, 200);
  ASSERT_EQ(http.post("/api/0/buckets/q/events", "[" + event_json(10, 5) + "]").status, 200);
  int64_t id = events_of(http, "q")[0]["id"];
  auto with_id = [&](int i, double d, int64_t eid) {
    auto e = nlohmann::json::parse(event_json(i, d));
    e["id"] = eid;
    e["data"] = nlohmann::json::parse(event_json(10, 5))["data"];
    return e.dump();
  };
  ASSERT_EQ(http.post("/api/0/import", bundle_with("q", {with_id(10, 9, id)})).status, 200);
  auto q = events_of(http, "q");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["id"], id);
  EXPECT_EQ(q[0]["duration"], 9.0);
  ASSERT_EQ(http.post("/api/0/import", bundle_with("q", {with_id(10, 2, id)})).status, 200);
  EXPECT_EQ(events_of(http, "q").size(), 1u);
  ASSERT_EQ(http.post("/api/0/import", bundle_with("q", {with_id(30, 2, id)})).status, 200);
  ASSERT_EQ(http.post("/api/0/import", bundle_with("q", {with_id(40, 2, 987654)})).status, 200);
  q = events_of(http, "q");
  ASSERT_EQ(q.size(), 3u) << q.dump();
  EXPECT_EQ(q[2]["id"], id);
  EXPECT_NE(q[1]["id"], 987654);
  EXPECT_NE(q[0]["id"], 987654);

  // A new bucket takes no ids from the bundle, so an id of another bucket's event is no clash.
  ASSERT_EQ(http.post("/api/0/import", bundle_with("r", {with_id(50, 2, id)})).status, 200);
  auto r = events_of(http, "r");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0]["id"], id);
  EXPECT_EQ(events_of(http, "q"), q);
}

// The bundle is read without holding its events, which are read again from the text as the store
// takes them: a key given twice imports its last bucket with that bucket's events only, a bucket
// of several batches keeps every event, and elements that are no events are passed over, both
// into a new bucket and into one the store holds.
TEST(ImportRoutes, EventsAreReadAgainFromTheBundleAsTheStoreTakesThem) {
  LiveServer server;
  HttpClient http(server.port());
  auto bucket_with = [](const std::string& events) {
    std::string b = bucket_json("k");
    b.pop_back();
    return b + R"(,"events":[)" + events + "]}";
  };
  auto bundle = [&](int count) {
    std::string many = R"(5, null, {"x":1})";
    for (int i = 0; i < count; ++i) many += ",\n  " + event_json(i, 1);
    return R"({"buckets":{"k":)" + bucket_with(event_json(20000, 1, "first")) + R"(,"k":)" +
           bucket_with(many) + "}}";
  };
  auto numbers = [&] {
    std::set<int> out;
    for (const auto& e : events_of(http, "k")) out.insert(e["data"]["n"].get<int>());
    return out;
  };
  auto up_to = [](int count) {
    std::set<int> out;
    for (int i = 0; i < count; ++i) out.insert(i);
    return out;
  };
  ASSERT_EQ(http.post("/api/0/import", bundle(10000)).status, 200);
  EXPECT_EQ(numbers(), up_to(10000));
  ASSERT_EQ(http.post("/api/0/import", bundle(10003)).status, 200);
  EXPECT_EQ(numbers(), up_to(10003));
}

TEST(ImportRoutes, MalformedBodiesAreRefusedBeforeAnyBucket) {
  TempDir scratch;
  LiveServer server;
  HttpClient http(server.port());
  const std::string bundle = bundle_with("m", {event_json(1, 1)});
  const std::string form = "multipart/form-data; boundary=XyZ";
  auto part = [](const std::string& name, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content +
           "\r\n";
  };
  run_cases(
      http,
      {
          {"POST", "/api/0/import", "{", 400, "{\"message\":\"Bad Request: parse error:", true},
          {"POST", "/api/0/import", "{\"buckets\":1}", 422,
           "{\"message\":\"Unprocessable Entity: parse error:", true},
          {"POST", "/api/0/import", bundle, 404, message("Not Found"), false, "text/plain"},
          {"POST", "/api/0/import", part("buckets", bundle) + "--XyZ--\r\n", 400,
           message("Bad Request: missing multipart boundary"), false, "multipart/form-data"},
          {"POST", "/api/0/import", part("buckets", bundle), 400,
           message("Bad Request: multipart body ends before its closing boundary"), false, form},
          {"POST", "/api/0/import",
           "--XyZ\r\nContent-Disposition: form-data; name=\"buckets\"\r\nX-Pad: " +
               std::string(9000, 'p') + "\r\n\r\n" + bundle + "\r\n--XyZ--\r\n",
           400, message("Bad Request: multipart part headers exceed 8 KiB"), false, form},
          {"POST", "/api/0/import", part("bucketsx", bundle) + "--XyZ--\r\n", 400,
           message("Bad Request: missing form field `buckets`"), false, form},
          {"POST", "/api/0/import", part("buckets", "{\"buckets\":[]}") + "--XyZ--\r\n", 422,
           "{\"message\":\"Unprocessable Entity: parse error:", true, form},
      });
  EXPECT_EQ(http.get("/api/0/buckets/m").status, 404);
  // The first `buckets` part counts; others are skipped.
  EXPECT_EQ(http.request("POST", "/api/0/import",
                         "preamble\r\n" + part("x", "1") + part("buckets", bundle) +
                             part("buckets", "junk") + "--XyZ--\r\nepilogue",
                         form)
                .status,
            200);
  EXPECT_EQ(events_of(http, "m").size(), 1u);
}

}  // namespace
}  // namespace qx::testing

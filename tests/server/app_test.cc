// The assembled application without sockets: the guards in their order, CORS and the
// extension scope, the web UI over the fixture table, the info route, the /api catchers and
// the JSON body guard.
#include <gtest/gtest.h>

#include <fstream>

#include "datastore/datastore.h"
#include "server/api_json.h"
#include "server/assembly.h"
#include "server/guards.h"
#include "server/http_error.h"
#include "server/webui.h"
#include "tests/support/temp_dir.h"

namespace qx::server {
namespace {

using http::Headers;
using http::Request;
using http::Response;

// Apps are locals of the test bodies, so they are gone before the fixture and the folder holding
// their stores are destroyed.
class AppTest : public ::testing::Test {
 protected:
  // Opens a new store file on each call, db0.sqlite, db1.sqlite and so on, so one test can hold
  // several apps with different settings that share no data.
  std::unique_ptr<http::App> build(env::QXConfig config,
                                   std::optional<std::filesystem::path> webpath = std::nullopt) {
    auto store = datastore::Datastore::open(
        (dir_ / ("db" + std::to_string(stores_++) + ".sqlite")).string(), {});
    auto state = std::make_shared<ServerState>(store, std::move(webpath), "device-1");
    auto app = build_server(state, std::move(config));
    EXPECT_TRUE(app) << (app ? "" : app.error());
    EXPECT_TRUE((*app)->launch());
    return std::move(*app);
  }

  // Passes one request through the complete app, guards included, and returns the answer as a
  // client would get it.
  static Response call(const http::App& app, std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string body = "") {
    Headers h;
    bool host = false;
    for (auto& [n, v] : headers) {
      host = host || n == "Host";
      // An empty value means "do not send this header", which lets table rows use "" for its
      // absence. Host is exempt, so that an empty Host can still be sent.
      if (!v.empty() || n == "Host") h.add(n, v);
    }
    // Without a Host header the host check would answer 400 before the part under test is reached.
    if (!host) h.add("Host", "127.0.0.1:5600");
    Request req(std::move(method), std::move(target), std::move(h), std::move(body));
    return app.handle(req);
  }

  testing::TempDir dir_;
  int stores_ = 0;
};

TEST_F(AppTest, InfoAnswersCompactJsonWithTheStateAndConfiguration) {
  env::QXConfig config;
  config.testing = true;
  auto app = build(config);
  Response r = call(*app, "GET", "/api/0/info/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.headers.get("Content-Type"), "application/json");
  // Searching for neighbouring fields fixes their order too: testing stands directly before
  // profile, and device_id closes the object.
  EXPECT_NE(r.body.find("\"testing\":true,\"profile\":"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"device_id\":\"device-1\"}"), std::string::npos) << r.body;
  // Neither separator may be followed by a space anywhere in the body. This works only while no
  // value contains such a pair itself.
  EXPECT_EQ(r.body.find(": "), std::string::npos);
  EXPECT_EQ(r.body.find(", "), std::string::npos);
}

TEST_F(AppTest, ApiPathsWithoutRouteGetJsonCatchersOthersTheDefaultPage) {
  auto app = build({});
  Response api = call(*app, "GET", "/api/0/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "{\"message\":\"Not Found\"}");
  EXPECT_EQ(*api.headers.get("Content-Type"), "application/json");
  Response page = call(*app, "GET", "/nothing", {{"Accept", "application/json"}});
  EXPECT_EQ(page.status, 404);
  // The space after the colon tells the default JSON page from the compact body of the /api
  // catchers. Without an Accept header the same path gives HTML.
  EXPECT_NE(page.body.find("\"reason\": \"Not Found\""), std::string::npos);
  Response html = call(*app, "GET", "/nothing");
  EXPECT_NE(html.body.find("<h1>404: Not Found</h1>"), std::string::npos);
}

TEST_F(AppTest, WebUiServesTheTableAndTheFolderInFrontOfIt) {
  auto app = build({});
  Response index = call(*app, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(*index.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("fixture index"), std::string::npos);
  EXPECT_EQ(*call(*app, "GET", "/dark.css").headers.get("Content-Type"), "text/css; charset=utf-8");
  // An extension without a known type falls back to the generic byte type.
  EXPECT_EQ(*call(*app, "GET", "/js/app.js.map").headers.get("Content-Type"),
            "application/octet-stream");
  EXPECT_EQ(call(*app, "GET", "/css/app.css").body, "h1{margin:0}\n");
  EXPECT_EQ(call(*app, "GET", "/css/../css/app.css").status, 404);  // resolved as css/css/app.css
  EXPECT_EQ(call(*app, "GET", "/css/../app.css").body, "h1{margin:0}\n");
  // A name that begins with a dot is refused as a path, with 422, and not reported as a missing
  // file.
  EXPECT_EQ(call(*app, "GET", "/css/.app.css").status, 422);
  EXPECT_EQ(call(*app, "GET", "/logo.svg").status, 404);  // in the table, but no route
  EXPECT_EQ(call(*app, "GET", "/favicon.ico").status, 404);
  EXPECT_EQ(call(*app, "GET", "/static/x.js").status, 404);

  // The braces below close the stream, so the file's text is written out before the app is asked
  // for it.
  testing::TempDir web;
  { std::ofstream(web / "index.html") << "folder index"; }
  auto with_folder = build({}, web.path());
  EXPECT_EQ(call(*with_folder, "GET", "/").body, "folder index");
  // The folder holds index.html only; what it lacks still comes from the embedded table.
  EXPECT_EQ(call(*with_folder, "GET", "/css/app.css").body, "h1{margin:0}\n");
}

TEST(WebUi, TableIsSortedAndLookupIsExact) {
  auto table = embedded_assets();
  ASSERT_GE(table.size(), 6u);
  // Strictly ascending, which rules out duplicate paths as well as disorder.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  // Nested files are looked up with a backslash, although request paths such as /js/app.js.map use
  // slashes.
  ASSERT_NE(embedded_asset("js\\app.js"), nullptr);
  EXPECT_EQ(embedded_asset("js\\app.js")->bytes, "console.log(\"app\")\n");
  // A leading slash, another letter case and a leading ./ are not normalised away, so these three
  // lookups find nothing.
  EXPECT_EQ(embedded_asset("/index.html"), nullptr);
  EXPECT_EQ(embedded_asset("INDEX.HTML"), nullptr);
  EXPECT_EQ(embedded_asset("./index.html"), nullptr);
}

TEST(WebUi, MissingPageEscapesTheFolder) {
  EXPECT_NE(webui_missing_page(std::nullopt).find("<code>(none; --webpath not set)</code>"),
            std::string::npos);
  // The folder name is put into HTML, so its ampersand, angle brackets and quotes must come out as
  // entities or they would be read as markup.
  std::string page = webui_missing_page(std::filesystem::path("/tmp/a&b<\"c\">"));
  EXPECT_NE(page.find("<code>/tmp/a&amp;b&lt;&quot;c&quot;&gt;</code>"), std::string::npos);
}

TEST_F(AppTest, ApiKeyIsRequiredUnderApiExceptInfoAndOptions) {
  env::QXConfig config;
  config.auth.api_key = "s3cret-key";
  auto app = build(config);
  const std::string denied =
      "{\"message\":\"Missing or invalid API key. Set 'Authorization: Bearer <key>' header.\"}";
  // A 404 with the right key shows that the request got past the guard and reached the router. The
  // exemption covers the info path itself, not paths below it, and /api alone already needs the
  // key. OPTIONS passes without one because browsers send no Authorization header with a
  // preflight.
  struct Case {
    const char* method;
    const char* target;
    const char* authorization;
    int status;
  } cases[] = {
      {"GET", "/api/0/info", "", 200},
      {"GET", "/api/0/nothing", "Bearer s3cret-key", 404},
      {"GET", "/api/0/nothing", "", 401},
      {"GET", "/api/0/nothing", "Bearer s3cret-kez", 401},  // right length, last byte wrong
      {"GET", "/api/0/nothing", "Xearer s3cret-key", 401},
      {"GET", "/api/0/nothing", "Bearer s3cret-key ", 401},
      {"GET", "/api/0/nothing", "bearer s3cret-key", 401},
      {"GET", "/api/0/nothing", "Bearer  s3cret-key", 401},
      {"GET", "/api/0/nothing", "Bearer s3cret-ke", 401},
      {"GET", "/api/0/info/extra", "", 401},
      {"GET", "/api", "", 401},
      {"DELETE", "/api/0/buckets/x", "", 401},
      {"OPTIONS", "/api/0/buckets/", "", 204},
      {"GET", "/", "", 200},
  };
  for (const auto& c : cases) {
    // Rows with an empty authorization send no such header at all, since call() leaves it out.
    Response r = call(*app, c.method, c.target, {{"Authorization", c.authorization}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " [" << c.authorization << "]";
    // A missing key and a wrong one get the same body, so the answer does not tell them apart.
    if (c.status == 401) {
      EXPECT_EQ(r.body, denied);
    }
  }
}

TEST(Guards, BearerComparisonNeedsTheExactKey) {
  // The key is everything after "Bearer" and one space, so the second space here is the key
  // itself.
  EXPECT_TRUE(bearer_matches("Bearer  ", " "));  // a key of one space is a key
  EXPECT_FALSE(bearer_matches(std::nullopt, "k"));
  EXPECT_FALSE(bearer_matches("Bearer", "k"));
  // Both keys here have the right length; they differ in the last byte, and in the next line in
  // the first, so a comparison that skips either end would fail.
  EXPECT_FALSE(bearer_matches("Bearer abcd", "abce"));
  EXPECT_FALSE(bearer_matches("Bearer bbcd", "abcd"));
  // An empty configured key counts as no key, while a single space is kept, so nothing is trimmed.
  EXPECT_FALSE(api_key_from(std::string()).has_value());
  EXPECT_EQ(*api_key_from(std::string(" ")), " ");
}

TEST(Guards, HostValuesThatNameTheLocalMachine) {
  for (const char* ok :
       {"127.0.0.1", "127.0.0.1:5600", "localhost", "localhost:1", "[::1]", "[::1]:5600"}) {
    EXPECT_TRUE(host_allowed(ok)) << ok;
  }
  // Matching is exact in case and form. After the closing bracket only a port may follow, and a
  // bare ::1 is refused because an IPv6 address needs its brackets in a Host header.
  for (const char* bad : {"LOCALHOST:5600", "other-host:5600", "127.0.0.1.other", "", "[", "[::1",
                          "[::1]x", "[::2]:5600", "::1"}) {
    EXPECT_FALSE(host_allowed(bad)) << bad;
  }
  // Takes the configured listening address, not a Host header, so ::1 has no brackets here. The
  // check is on for the local names in their exact spelling and off for the other addresses tried.
  EXPECT_TRUE(host_check_enabled("127.0.0.1"));
  EXPECT_TRUE(host_check_enabled("localhost"));
  EXPECT_TRUE(host_check_enabled("::1"));
  EXPECT_FALSE(host_check_enabled("0.0.0.0"));
  EXPECT_FALSE(host_check_enabled("LOCALHOST"));
}

TEST_F(AppTest, HostCheckRefusesForeignHostsBeforeTheKeyCheck) {
  env::QXConfig config;
  config.auth.api_key = "k";
  auto app = build(config);
  // A key is configured but not sent, so a 401 would mean that the key check ran first. The 400
  // proves the order.
  Response r = call(*app, "GET", "/api/0/buckets/", {{"Host", "evil.example:5600"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"Host header is invalid\"}");
  // Built by hand, because call() would add a Host header.
  Headers none;
  Request missing("GET", "/", std::move(none), "");
  EXPECT_EQ(app->handle(missing).status, 400);

  env::QXConfig v6;
  v6.address = "::1";
  auto app6 = build(v6);
  EXPECT_EQ(call(*app6, "GET", "/api/0/info", {{"Host", "[::1]:5600"}}).status, 200);
  EXPECT_EQ(call(*app6, "GET", "/api/0/info", {{"Host", "rebind.example"}}).status, 400);

  env::QXConfig open;
  open.address = "0.0.0.0";
  auto app_open = build(open);
  EXPECT_EQ(call(*app_open, "GET", "/api/0/info", {{"Host", "rebind.example"}}).status, 200);
}

TEST_F(AppTest, CorsAllowsLocalConfiguredAndExtensionOrigins) {
  env::QXConfig config;
  config.cors = {"http://192.168.1.5:8080"};
  auto app = build(config);
  // The port is part of an origin, so localhost:5600 is allowed and localhost:5601 is not. Port
  // 27180 and the chrome-extension scheme are refused here although testing mode accepts them, as
  // the end of this test shows; the one fixed extension origin needs no such mode.
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:5600", true},
      {"http://localhost:5600", true},
      {"http://192.168.1.5:8080", true},
      {"http://localhost:5601", false},
      {"http://127.0.0.1:27180", false},
      {"chrome-extension://abc", false},
      {"null", false},
      {"moz-extension://abc", true},
      {kExtensionOrigin.data(), true},
  };
  for (const auto& c : cases) {
    Response r = call(*app, "GET", "/api/0/info", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.origin;
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin").has_value(), c.allowed) << c.origin;
    if (c.allowed) {
      EXPECT_EQ(*r.headers.get("Access-Control-Allow-Origin"), c.origin);
      // The answer repeats the caller's origin instead of sending *, so caches must be told that
      // it differs by Origin, or one origin could be handed the answer meant for another.
      EXPECT_EQ(*r.headers.get("Vary"), "Origin");
    }
  }
  // A preflight is answered with the full list of methods but only with the headers asked for,
  // joined with a comma and a space.
  Response pre = call(*app, "OPTIONS", "/api/0/buckets/x",
                      {{"Origin", "http://localhost:5600"},
                       {"Access-Control-Request-Method", "DELETE"},
                       {"Access-Control-Request-Headers", "content-type,authorization"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(*pre.headers.get("Access-Control-Allow-Methods"), "GET, POST, DELETE");
  EXPECT_EQ(*pre.headers.get("Access-Control-Allow-Headers"), "content-type, authorization");
  EXPECT_TRUE(pre.body.empty());
  EXPECT_FALSE(pre.headers.has("Access-Control-Max-Age"));
  EXPECT_FALSE(pre.headers.has("Access-Control-Allow-Credentials"));
  Response put =
      call(*app, "OPTIONS", "/api/0/buckets/x",
           {{"Origin", "http://localhost:5600"}, {"Access-Control-Request-Method", "PUT"}});
  // PUT is not among the allowed methods. Without the CORS header the browser will not send the
  // real request.
  EXPECT_FALSE(put.headers.has("Access-Control-Allow-Origin"));

  // The local origin follows the configured port, 5666 here, and testing mode adds port 27180 and
  // a chrome-extension origin with another id.
  env::QXConfig testing;
  testing.port = 5666;
  testing.testing = true;
  auto app_t = build(testing);
  for (const char* o :
       {"http://localhost:5666", "http://localhost:27180", "chrome-extension://any"}) {
    EXPECT_TRUE(call(*app_t, "GET", "/api/0/info", {{"Origin", o}})
                    .headers.has("Access-Control-Allow-Origin"))
        << o;
  }
}

TEST(Cors, SettingsThatDoNotParseStopTheSetUp) {
  env::QXConfig bad_origin;
  bad_origin.cors = {"not an origin"};
  ASSERT_FALSE(cors_options(bad_origin));
  // rfind limited to position 0 can match only at the start, so this compares the prefix and
  // leaves the cause after it open.
  EXPECT_EQ(cors_options(bad_origin).error().rfind("Failed to set up CORS", 0), 0u);
  env::QXConfig bad_regex;
  // The group is never closed, so the pattern cannot compile.
  bad_regex.cors_regex = {"moz-extension://(abc"};
  ASSERT_FALSE(cors_options(bad_regex));
  EXPECT_EQ(cors_options(bad_regex).error().rfind("Failed to set up CORS", 0), 0u);
}

TEST_F(AppTest, ExtensionOriginsReachOnlyTheirScope) {
  env::QXConfig config;
  // An extension that matches this pattern gets the whole API; the others are held to the narrow
  // scope in the table.
  config.cors_regex = {"moz-extension://abc"};
  auto app = build(config);
  const std::string forbidden =
      "{\"message\":\"This endpoint is not available to browser extension origins. Add the origin "
      "to 'cors_regex' in config.toml to allow it.\"}";
  // The pattern is not anchored at its end: abcd passes with abc, while abd does not. The scheme
  // is compared without regard to case. A preflight is judged by the method it asks for, also in
  // lower case, and counts as restricted when it names none. For a POST that creates a bucket, the
  // bare prefix qx-watcher-web- is enough.
  struct Case {
    const char* method;
    const char* target;
    const char* origin;
    const char* asked;  // Access-Control-Request-Method of a preflight
    bool restricted;
  } cases[] = {
      {"GET", "/api/0/info", "moz-extension://xyz", "", false},
      {"GET", "/api/0/buckets/", "moz-extension://xyz", "", true},
      {"GET", "/api/0/buckets/", "MOZ-EXTENSION://xyz", "", true},
      {"POST", "/api/0/buckets/qx-watcher-web-main/heartbeat", "moz-extension://xyz", "", false},
      {"POST", "/api/0/buckets/qx-watcher-web-", "moz-extension://xyz", "", false},
      {"POST", "/api/0/buckets/qx-watcher-window_host/heartbeat", "moz-extension://xyz", "", true},
      {"POST", "/api/0/buckets/qx-watcher-web-x/events", "moz-extension://xyz", "", true},
      {"DELETE", "/api/0/buckets/qx-watcher-web-x", "moz-extension://xyz", "", true},
      {"OPTIONS", "/api/0/buckets/qx-watcher-web-x/heartbeat", "moz-extension://xyz", "post",
       false},
      {"OPTIONS", "/api/0/buckets/qx-watcher-web-x/heartbeat", "moz-extension://xyz", "", true},
      {"GET", "/api/0/buckets/", "moz-extension://abc", "", false},
      {"GET", "/api/0/buckets/", "moz-extension://abcd", "", false},
      {"GET", "/api/0/buckets/", "moz-extension://abd", "", true},
      {"GET", "/api/0/buckets/", "http://localhost:5600", "", false},
  };
  // Each row is checked twice, on the predicate alone and through the app, where a restriction
  // must show as a missing CORS header.
  for (const auto& c : cases) {
    Request req(c.method, c.target, {}, "");
    req.headers().add("Origin", c.origin);
    // This request does not go through call(), so the empty value has to be left out here.
    if (*c.asked) req.headers().add("Access-Control-Request-Method", c.asked);
    OriginPatterns patterns = *OriginPatterns::compile(config.cors_regex);
    EXPECT_EQ(is_restricted_extension_request(&patterns, req), c.restricted)
        << c.method << c.target << c.origin;
    Response r = call(*app, c.method, c.target,
                      {{"Origin", c.origin}, {"Access-Control-Request-Method", c.asked}});
    EXPECT_EQ(r.headers.has("Access-Control-Allow-Origin"), !c.restricted)
        << c.method << c.target << c.origin;
    // A refused preflight is recognised by the missing CORS header alone; status and body are
    // fixed only for real requests.
    if (c.restricted && std::string(c.method) != "OPTIONS") {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, forbidden);
    }
  }
  // A foreign Host wins over the extension scope: 400, still without CORS headers.
  Response both =
      call(*app, "GET", "/api/0/buckets/", {{"Origin", "moz-extension://xyz"}, {"Host", "evil"}});
  EXPECT_EQ(both.status, 400);
  EXPECT_FALSE(both.headers.has("Access-Control-Allow-Origin"));
}

TEST(HttpErrorJson, StoreErrorsMapToStatusesAndMessages) {
  using datastore::DatastoreError;
  // Messages are built from the error's kind and its names, but internal errors, commit failures
  // and an old database version pass their own text through unchanged. An existing bucket answers
  // 304, a commit failure 503.
  struct Case {
    DatastoreError error;
    int status;
    const char* message;
  } cases[] = {
      {DatastoreError::no_such_bucket("b"), 404, "The requested bucket 'b' does not exist"},
      {DatastoreError::bucket_already_exists("b"), 304, "Bucket 'b' already exists"},
      {DatastoreError::no_such_key("k"), 404, "The requested key(s) 'k' do not exist"},
      {DatastoreError::no_such_event("b", 42), 404,
       "The requested event '42' does not exist in bucket 'b'"},
      {DatastoreError::mpsc_error(), 500, "Unexpected Mpsc error!"},
      {DatastoreError::internal("disk \"full\"\n"), 500, "disk \"full\"\n"},
      {DatastoreError::commit_failure("Failed to commit datastore transaction: full"), 503,
       "Failed to commit datastore transaction: full"},
      {DatastoreError::old_db_version("old"), 500, "old"},
  };
  for (const auto& c : cases) {
    HttpErrorJson e = HttpErrorJson::from(c.error);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.message, c.message);
  }
  // The message is kept raw, as the table shows, and escaped only when the body is written.
  Response r = HttpErrorJson(500, "a \"b\"\nc").respond();
  EXPECT_EQ(r.body, "{\"message\":\"a \\\"b\\\"\\nc\"}");
  EXPECT_EQ(*r.headers.get("Content-Type"), "application/json");
}

TEST(ApiJson, BodyFailuresReachTheCatchersWithTheirText) {
  // A bare app with one route and none of the guards, so its requests need no Host header.
  http::App app(http::Settings{});
  http::Route r;
  r.name = "heartbeat";
  r.method = "POST";
  r.base = "/api/0/hb";
  r.path = "/";
  r.format = "application/json";
  r.handler = [](http::Context& ctx) -> http::Outcome {
    auto event = ApiJson<models::Event>::from(ctx);
    // The failed parse is returned as the outcome, which leaves status and text to the catchers
    // registered below.
    if (!event) return std::move(event.error());
    return http::Response::json(200, event->serialize());
  };
  ASSERT_TRUE(app.mount(std::move(r)));
  register_api_catchers(app);
  ASSERT_TRUE(app.launch());
  auto post = [&](std::string body) {
    Request req("POST", "/api/0/hb", {}, std::move(body));
    req.headers().add("Content-Type", "application/json");
    return app.handle(req);
  };
  // An empty body is not JSON at all and gives 400. A string is valid JSON of the wrong shape for
  // an event and gives 422.
  Response empty = post("");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.rfind("{\"message\":\"Bad Request: parse error: ", 0), 0u) << empty.body;
  Response string = post("\"text\"");
  EXPECT_EQ(string.status, 422);
  EXPECT_EQ(string.body.rfind("{\"message\":\"Unprocessable Entity: parse error: ", 0), 0u)
      << string.body;
  // An event needs no id, and its duration may be written as a whole number.
  Response ok = post("{\"timestamp\":\"2024-01-01T00:00:00Z\",\"duration\":1,\"data\":{}}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // No route matches this path, so the same catchers answer a plain 404 with the standard reason
  // as message.
  Request other("GET", "/api/0/none", {}, "");
  EXPECT_EQ(app.handle(other).body, "{\"message\":\"Not Found\"}");
}

}  // namespace
}  // namespace qx::server

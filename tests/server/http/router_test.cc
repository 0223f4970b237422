// The framework without sockets: routing on raw targets, ranks, typed parameters, body
// formats, hooks, catchers and the default error responses.
#include <gtest/gtest.h>

#include "server/http/app.h"
#include "server/http/media_type.h"
#include "server/http/route_pattern.h"
#include "server/http/uri.h"

namespace qx::server::http {
namespace {

// Runs requests through `App::handle` directly and checks the answers, along with the URI, media
// type and route pattern parsers that routing builds on. A typical test mounts routes, launches
// the app and then sends targets with `get`, which wraps them in a bodiless GET request. Routes
// made by `text_route` answer with their own name, so the response body tells which one was
// chosen. Tests that need another method, a body or a look at the request afterwards build the
// `Request` themselves.
Route text_route(std::string name, std::string method, std::string base, std::string path,
                 std::vector<ParamSpec> params = {}, std::string format = "") {
  Route r;
  r.name = name;
  r.method = std::move(method);
  r.base = std::move(base);
  r.path = std::move(path);
  r.params = std::move(params);
  r.format = std::move(format);
  // The name is captured by copy because the handler outlives this call. Tests that need to see
  // parameters replace this handler before mounting.
  r.handler = [name](Context&) -> Outcome { return Response::with_body(200, "text/plain", name); };
  return r;
}

Response get(const App& app, std::string target, Headers headers = {}) {
  Request req("GET", std::move(target), std::move(headers), "");
  return app.handle(req);
}

TEST(Uri, SegmentsAreDecodedAndEmptyOnesDropped) {
  // The path is split before it is decoded, so `%2F` puts a slash inside one segment instead of
  // making two. A percent sign without two hex digits after it makes the whole path fail.
  EXPECT_EQ(*path_segments("/api//0/info/"), (std::vector<std::string>{"api", "0", "info"}));
  EXPECT_EQ(*path_segments("/a%2Fb/c%20d"), (std::vector<std::string>{"a/b", "c d"}));
  EXPECT_FALSE(path_segments("/bad%zz").has_value());
  EXPECT_FALSE(path_segments("/cut%4").has_value());
  // The empty piece between the two ampersands is dropped, which leaves four pairs. A key without
  // an equals sign stays, with an empty value, and a plus sign in a value reads as a space.
  auto q = query_pairs("a=1&b&c=x+y%21&&d=");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(q[2].second, "x y!");
}

TEST(MediaType, ParsesEssenceAndPrefersHighestWeight) {
  EXPECT_EQ(*MediaType::parse("Application/JSON; charset=utf-8"),
            (MediaType{"application", "json"}));
  EXPECT_FALSE(MediaType::parse("json").has_value());
  EXPECT_TRUE(preferred_accept("text/html;q=0.5, application/json")->is_json());
  // Without weights both types count the same and the first one listed wins; above, 0.5 puts HTML
  // behind JSON despite its place.
  EXPECT_FALSE(preferred_accept("text/html, application/json")->is_json());
  EXPECT_EQ(*content_type_for_path("css/site.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(*content_type_for_path("a/b.woff2"), "font/woff2");
  // Only the last extension counts, so `app.js.map` is not taken for a script.
  EXPECT_FALSE(content_type_for_path("js/app.js.map").has_value());
  EXPECT_FALSE(content_type_for_path(".htaccess").has_value());
  EXPECT_FALSE(content_type_for_path("README").has_value());
}

// Lower ranks are tried first. A fully static path gives -9, a path mixing static and dynamic
// segments -5 and a wholly dynamic one -1; a query parameter takes off one more. So
// `/api/0/buckets/<id>/events?<start>` is mixed with a query and gets -6.
TEST(RoutePattern, DefaultRanksFollowThePatternShape) {
  struct Case {
    const char* base;
    const char* path;
    int rank;
  } cases[] = {
      {"/", "/", -9},
      {"/api/0/info", "/", -9},
      {"/api/0/buckets", "/<id>", -5},
      {"/api/0/buckets", "/<id>/events?<start>", -6},
      {"/api/0/query", "/?<cache>", -10},
      {"/", "/<path..>", -1},
      {"/", "/<a>?<b>", -2},
  };
  for (const auto& c : cases) {
    auto p = RoutePattern::compile(c.base, c.path);
    ASSERT_TRUE(p) << c.path;
    EXPECT_EQ(p->default_rank(), c.rank) << c.base << c.path;
  }
  // The refused patterns are a path without its leading slash, a broken parameter in the base, and
  // a rest parameter that is followed by more segments.
  EXPECT_FALSE(RoutePattern::compile("/x", "no-slash"));
  EXPECT_FALSE(RoutePattern::compile("/pa<ges", "/"));
  EXPECT_FALSE(RoutePattern::compile("/", "/<rest..>/more"));
}

TEST(Router, MatchesSegmentBySegmentWithTrailingSlashesIgnored) {
  App app(Settings{});
  ASSERT_TRUE(app.mount(text_route("info", "GET", "/api/0/info", "/")));
  ASSERT_TRUE(app.mount(text_route("bucket", "GET", "/api/0/buckets", "/<id>")));
  ASSERT_TRUE(app.mount(text_route("list", "GET", "/api/0/buckets", "/")));
  ASSERT_TRUE(app.launch());
  EXPECT_EQ(get(app, "/api/0/info").body, "info");
  EXPECT_EQ(get(app, "/api//0/info/").body, "info");
  EXPECT_EQ(get(app, "/api/0/buckets/").body, "list");
  EXPECT_EQ(get(app, "/api/0/buckets/x?y=1").body, "bucket");
  EXPECT_EQ(get(app, "/api/0/info/extra").status, 404);
  // A target that cannot be decoded is a bad request, not merely a path that no route matches.
  EXPECT_EQ(get(app, "/bad%zz").status, 400);
  // No HEAD route is mounted, so the GET route answers.
  Request head("HEAD", "/api/0/info", {}, "");
  EXPECT_EQ(app.handle(head).body, "info");  // the connection drops the body
}

TEST(Router, StaticRoutesWinOverParametersWhateverTheMountOrder) {
  App app(Settings{});
  // The parameter route is mounted first on purpose: its rank of -5 must still lose to the -9 of
  // the static one.
  ASSERT_TRUE(app.mount(text_route("any", "GET", "/b", "/<id>")));
  ASSERT_TRUE(app.mount(text_route("fixed", "GET", "/b", "/fixed")));
  ASSERT_TRUE(app.launch());
  EXPECT_EQ(get(app, "/b/fixed").body, "fixed");
  EXPECT_EQ(get(app, "/b/other").body, "any");
}

// A required parameter that is missing or does not parse makes its route decline, and with no
// other route to take the request the answer is 422. The `true` in a `ParamSpec` marks the
// parameter as optional, so there a bad value reads as absent and the handler still runs.
TEST(Router, TypedParametersDeclineWith422AndTheNextRouteIsTried) {
  App app(Settings{});
  Route one = text_route(
      "num", "GET", "/e", "/<n>?<limit>&<flag>",
      {{"n", ParamType::kI64}, {"limit", ParamType::kU64, true}, {"flag", ParamType::kBool, true}});
  one.handler = [](Context& ctx) -> Outcome {
    auto limit = ctx.optional<uint64_t>("limit");
    auto flag = ctx.optional<bool>("flag");
    return Response::with_body(200, "text/plain",
                               std::to_string(ctx.param<int64_t>("n")) + "/" +
                                   (limit ? std::to_string(*limit) : "none") + "/" +
                                   (flag ? (*flag ? "t" : "f") : "none"));
  };
  ASSERT_TRUE(app.mount(std::move(one)));
  ASSERT_TRUE(app.mount(
      text_route("pulse", "POST", "/h", "/?<pulsetime>", {{"pulsetime", ParamType::kF64}})));
  ASSERT_TRUE(app.launch());
  EXPECT_EQ(get(app, "/e/-5").body, "-5/none/none");
  // The plus sign in the path is kept as a number's sign, and `flag` without a value counts as
  // true.
  EXPECT_EQ(get(app, "/e/+7?limit=3&flag").body, "7/3/t");
  EXPECT_EQ(get(app, "/e/7?limit=x&flag=no").body, "7/none/f");  // optional and unparsable: absent
  EXPECT_EQ(get(app, "/e/seven").status, 422);
  // Twenty nines do not fit in a signed 64-bit integer, and overflow declines like any other
  // unparsable value.
  EXPECT_EQ(get(app, "/e/99999999999999999999").status, 422);
  Request missing("POST", "/h", {}, "");
  EXPECT_EQ(app.handle(missing).status, 422);
  Request bad("POST", "/h?pulsetime=abc", {}, "");
  EXPECT_EQ(app.handle(bad).status, 422);
  Request good("POST", "/h?pulsetime=1.5", {}, "");
  EXPECT_EQ(app.handle(good).body, "pulse");
}

// A `..` segment removes the one before it and does nothing when none is left. For
// `/css/../../etc/passwd` the parameter therefore holds just `etc` and `passwd`, relative to
// whatever folder a handler joins them to.
TEST(Router, RestOfPathIsConfinedAndUnsafeSegmentsDecline) {
  App app(Settings{});
  Route r = text_route("css", "GET", "/", "/css/<file..>");
  r.handler = [](Context& ctx) -> Outcome {
    std::string joined;
    for (const auto& s : ctx.param<std::vector<std::string>>("file")) joined += "/" + s;
    return Response::with_body(200, "text/plain", joined);
  };
  ASSERT_TRUE(app.mount(std::move(r)));
  ASSERT_TRUE(app.launch());
  EXPECT_EQ(get(app, "/css/a/b.css").body, "/a/b.css");
  EXPECT_EQ(get(app, "/css/../../etc/passwd").body, "/etc/passwd");
  EXPECT_EQ(get(app, "/css/a/../b").body, "/b");
  // The checks apply to decoded segments: `%2F`, `%5C` and `%00` are refused as a slash, a
  // backslash and a NUL inside a name, and `a%3Cb%3E` as `a<b>`.
  for (const char* bad : {"/css/.hidden", "/css/*x", "/css/a:", "/css/a%3Cb%3E", "/css/x%3E",
                          "/css/a%2Fb", "/css/a%5Cb", "/css/c:d", "/css/a%00.css"}) {
    EXPECT_EQ(get(app, bad).status, 422) << bad;
  }
}

TEST(Router, BodyFormatTellsRoutesOfOnePathApart) {
  App app(Settings{});
  ASSERT_TRUE(app.mount(text_route("json", "POST", "/import", "/", {}, "application/json")));
  ASSERT_TRUE(app.mount(text_route("form", "POST", "/import", "/", {}, "multipart/form-data")));
  ASSERT_TRUE(app.launch());
  // The request body is the same for each call, so only the header can decide the route. Its
  // parameters, such as the charset, play no part in the match, and without a header neither route
  // accepts the request.
  auto post = [&](std::optional<std::string> type) {
    Headers h;
    if (type) h.add("Content-Type", *type);
    Request req("POST", "/import", std::move(h), "{}");
    return app.handle(req);
  };
  EXPECT_EQ(post("application/json; charset=utf-8").body, "json");
  EXPECT_EQ(post("multipart/form-data; boundary=x").body, "form");
  EXPECT_EQ(post("text/plain").status, 404);
  EXPECT_EQ(post(std::nullopt).status, 404);
}

// Logs its calls in a vector owned by the test, which must outlive the app holding the hook. The
// reference also lets the const hook methods append to it.
class Recorder final : public Hook {
 public:
  Recorder(std::string name, std::vector<std::string>& log, bool reroute)
      : name_(std::move(name)), log_(log), reroute_(reroute) {}
  std::string_view name() const override { return name_; }
  void on_request(Request& req) const override {
    // Logged before the reroute, so the entry shows the path as this hook received it.
    log_.push_back(name_ + " req " + std::string(req.path()));
    if (reroute_) req.reroute("/fallback");
  }
  void on_response(const Request& req, Response& res) const override {
    log_.push_back(name_ + " res " + std::string(req.path()));
    res.headers.add("X-Hook", name_);
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool reroute_;
};

// Both phases run in attach order; the response phase is not reversed. Since `a` reroutes first,
// `b` and both response hooks see `/fallback`. Rerouting also turns the DELETE into a GET and
// drops the query, which is why a GET route can answer.
TEST(Hooks, RunInAttachOrderAndLaterHooksSeeTheReroute) {
  std::vector<std::string> log;
  App app(Settings{});
  app.attach(std::make_unique<Recorder>("a", log, true));
  app.attach(std::make_unique<Recorder>("b", log, false));
  ASSERT_TRUE(app.mount(text_route("fallback", "GET", "/fallback", "/")));
  ASSERT_TRUE(app.launch());
  Request req("DELETE", "/api/thing?x=1", {}, "");
  Response res = app.handle(req);
  EXPECT_EQ(res.body, "fallback");
  EXPECT_EQ(log, (std::vector<std::string>{"a req /api/thing", "b req /fallback", "a res /fallback",
                                           "b res /fallback"}));
  EXPECT_EQ(req.method(), "GET");
  EXPECT_EQ(req.target(), "/fallback");
}

// No routes are mounted, so each request here starts as a 404. Catchers return status 0, yet the
// client sees 404, so the app fills in the status of the error.
TEST(Catchers, LongestBaseAnswersAndOthersGetTheDefaultResponse) {
  App app(Settings{});
  app.register_catcher({"/api", 404, [](int, const Request&) {
                          return std::optional(Response::with_body(0, "application/json", "api"));
                        }});
  app.register_catcher({"/api/0", 404, [](int, const Request&) {
                          return std::optional(Response::with_body(0, "application/json", "api0"));
                        }});
  app.register_catcher(
      {"/api/1", 404, [](int, const Request&) { return std::optional<Response>(); }});
  ASSERT_TRUE(app.launch());
  EXPECT_EQ(get(app, "/api/x").body, "api");
  EXPECT_EQ(get(app, "/api/0/x").body, "api0");
  EXPECT_EQ(get(app, "/api/0/x").status, 404);
  EXPECT_EQ(get(app, "/api/1/x").status, 500);  // a failing catcher gives the default 500
  // Bases match by whole segments: `/apix` begins with the letters of `/api` but does not lie
  // beneath it, so it gets the default page.
  EXPECT_EQ(get(app, "/apix").status, 404);
  EXPECT_NE(get(app, "/apix").body.find("<h1>404: Not Found</h1>"), std::string::npos);
}

TEST(DefaultErrors, JsonOrHtmlByTheMostPreferredAcceptedType) {
  Response json = default_error_response(404, "application/json");
  EXPECT_EQ(*json.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json.body,
            "{\n  \"error\": {\n    \"code\": 404,\n    \"reason\": \"Not Found\",\n"
            "    \"description\": \"The requested resource could not be found.\"\n  }\n}");
  // HTML carries the implicit weight of 1 and beats JSON at 0.9. A request without an Accept
  // header also gets HTML.
  Response html = default_error_response(422, "text/html,application/json;q=0.9");
  EXPECT_EQ(*html.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<title>422 Unprocessable Entity</title>"), std::string::npos);
  EXPECT_EQ(*default_error_response(500, std::nullopt).headers.get("Content-Type"),
            "text/html; charset=utf-8");
}

TEST(DefaultHeaders, AreAddedUnlessTheResponseHasThem) {
  App app(Settings{});
  Route r = text_route("own", "GET", "/own", "/");
  // The handler sets one of the default headers itself, so the test can tell keeping its value
  // from overwriting it. The last check shows that error responses receive the defaults too.
  r.handler = [](Context&) -> Outcome {
    Response res = Response::empty(200);
    res.headers.add("X-Frame-Options", "DENY");
    return res;
  };
  ASSERT_TRUE(app.mount(std::move(r)));
  ASSERT_TRUE(app.launch());
  Response res = get(app, "/own");
  EXPECT_EQ(*res.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(*res.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*res.headers.get("Permissions-Policy"), "interest-cohort=()");
  EXPECT_EQ(*get(app, "/missing").headers.get("X-Frame-Options"), "SAMEORIGIN");
}

TEST(Limits, AreChosenByTheBodyMediaType) {
  Limits limits;
  // The `json` key applies to `application/json` whatever its parameters. Multipart forms have a
  // built-in limit of 2 MiB, while plain text and an empty type fall back to 8 KiB.
  limits.by_name["json"] = 100;
  EXPECT_EQ(limits.for_content_type("application/json; charset=utf-8"), 100u);
  EXPECT_EQ(limits.for_content_type("multipart/form-data; boundary=z"), 2u * 1024 * 1024);
  EXPECT_EQ(limits.for_content_type("text/plain"), 8u * 1024);
  EXPECT_EQ(limits.for_content_type(""), 8u * 1024);
}

}  // namespace
}  // namespace qx::server::http

// RestClient against the stub server: construction, the requests each call sends, statuses and
// the strict reading of answers.
#include "client/rest_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/blocking.h"
#include "platform/known_folders.h"
#include "tests/client/client_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_server.h"

namespace qx::client {
namespace {

using nlohmann::json;
using test::route;
using testing::recorded_header;
using testing::StubServer;

// Rows with more than one fault fix the order of the checks: scheme, then host, then key. "ftp"
// with host "a/b" and a bad key reports the protocol, and "myhost/x" with a bad key reports the
// host. The scheme is matched exactly, so "HTTPS" is refused too.
TEST(RestClientConstruction, RefusalsComeInOrderWithTheirTexts) {
  // The temporary roots must exist before the first client, because lock files are written below
  // them.
  testing::TempRoots roots;
  const struct {
    std::string scheme;
    std::string host;
    std::optional<std::string> key;
    std::string text;
  } cases[] = {
      {"HTTPS", "127.0.0.1", std::nullopt,
       "Unsupported protocol HTTPS, expected \"http\" or \"https\""},
      {"ftp", "a/b", "bad\nkey", "Unsupported protocol ftp, expected \"http\" or \"https\""},
      {"http", "", std::nullopt, "empty host"},
      {"http", "a/b", std::nullopt, "invalid host"},
      {"http", "a@b", std::nullopt, "invalid host"},
      {"http", "myhost/x", "bad\nkey", "invalid host"},
      {"http", "[::1", std::nullopt, "invalid host"},
      {"http", "127.0.0.1", "bad\nkey", "failed to parse header value"},
      {"http", "127.0.0.1", "bad\x7fkey", "failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto client = RestClient::with_scheme(c.scheme, c.host, 5600, "qx-test", c.key);
    ASSERT_FALSE(client) << c.scheme << " " << c.host;
    EXPECT_EQ(client.error().text(), c.text) << c.scheme << " " << c.host;
  }
  // A failed construction takes no lock.
  EXPECT_FALSE(std::filesystem::exists(roots.data() / "quorvix" / "client_locks"));

  // Bytes above 0x7f and a tab are allowed in the key, while the newline and 0x7f in the table are
  // not. No server is started here: construction does not depend on one.
  auto accepted = RestClient::create("127.0.0.1", 5600, "qx-test", "cl\xc3\xa9-\tkey");
  ASSERT_TRUE(accepted) << accepted.error().text();
  // The lock name is made of client name, host and port, without the scheme. The port differs
  // because the client accepted above still holds the lock for 5600.
  auto https = RestClient::with_scheme("https", "127.0.0.1", 5601, "qx-test", std::nullopt);
  EXPECT_TRUE(https);
}

TEST(RestClientConstruction, SecondClientOfTheSameLockNameIsRefused) {
  testing::TempRoots roots;
  auto first = blocking::RestClient::create("LocalHost", 5600, "qx-sync", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::filesystem::exists(roots.data() / "quorvix" / "client_locks" /
                                      "qx-sync-at-127.0.0.1-on-5600"));
  auto second = blocking::RestClient::create("127.0.0.1", 5600, "qx-sync", std::nullopt);
  ASSERT_FALSE(second);
  // lock_error() is a pointer that tells a lock failure from other construction errors, so it is
  // checked before it is dereferenced.
  ASSERT_NE(second.error().lock_error(), nullptr);
  EXPECT_EQ(second.error().lock_error()->kind, SingleInstanceError::Kind::kAlreadyRunning);
  EXPECT_EQ(second.error().text(), "Another instance is already running");
  // The first client is still alive here, which shows that another port or another name is enough
  // for a separate lock.
  EXPECT_TRUE(blocking::RestClient::create("127.0.0.1", 5601, "qx-sync", std::nullopt));
  EXPECT_TRUE(blocking::RestClient::create("127.0.0.1", 5600, "qx-other", std::nullopt));
}

// Three clients of the same name live side by side in this test, which works because their hosts
// differ and so do their locks.
TEST(RestClientConstruction, BaseUrlFieldsAndDebugText) {
  testing::TempRoots roots;
  auto client = RestClient::create("127.0.0.1", 5600, "qx-sync", std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->debug(),
            "QxClient(baseurl=Url { scheme: \"http\", cannot_be_a_base: false, username: \"\", "
            "password: None, host: Some(Ipv4(127.0.0.1)), port: Some(5600), path: \"/\", query: "
            "None, fragment: None })");
  EXPECT_EQ(client->name(), "qx-sync");
  // This is the name of the machine the client runs on, not the host it connects to.
  EXPECT_EQ(client->hostname(), platform::host_name());
  // The path segments are joined after /api/0/, and an empty last segment produces the trailing
  // slash.
  EXPECT_EQ(client->api_url({"buckets", ""}), "http://127.0.0.1:5600/api/0/buckets/");

  // 80 is the default port of http, so it disappears from the URL and the debug text shows None.
  // The host name is lower-cased on the way.
  auto port80 = RestClient::create("Example.Org", 80, "qx-sync", std::nullopt);
  ASSERT_TRUE(port80);
  EXPECT_EQ(port80->api_url({"info"}), "http://example.org/api/0/info");
  EXPECT_NE(port80->debug().find("host: Some(Domain(\"example.org\")), port: None"),
            std::string::npos);
  // An IPv6 host is given in brackets, and the debug text shows the bare address.
  auto v6 = RestClient::create("[::1]", 5600, "qx-sync", std::nullopt);
  ASSERT_TRUE(v6);
  EXPECT_NE(v6->debug().find("host: Some(Ipv6(::1))"), std::string::npos);
}

// The roots outlive the stub and the stub outlives the client, since members are destroyed in
// reverse order. The stub sits behind a pointer so that a test can put in one of its own.
class RestClientStub : public ::testing::Test {
 protected:
  // The stub with `routes`; anything else is answered 200 with an empty body.
  void start(json routes, std::optional<std::string> key = std::nullopt) {
    stub_ = std::make_unique<StubServer>(
        json{{"routes", std::move(routes)}, {"default", {{"status", 200}}}});
    ASSERT_TRUE(stub_->started());
    // The stub's port is known only once it has started, so the client is made after it.
    auto made = RestClient::create("127.0.0.1", stub_->port(), "qx-test", std::move(key));
    ASSERT_TRUE(made) << made.error().text();
    client_.emplace(std::move(*made));
  }
  // Builds the full URL as it appears in errors, from a target that is already escaped.
  std::string url(const std::string& target) const { return stub_->base_url() + target; }

  testing::TempRoots roots_;
  std::unique_ptr<StubServer> stub_;
  std::optional<RestClient> client_;
};

// The calls run one after another on one thread, so the recorded requests line up by index with
// the table `sent` below. Adding, removing or moving a call means changing the table in the same
// way.
TEST_F(RestClientStub, EveryCallSendsItsRequestAndReadsItsAnswer) {
  const std::string bucket =
      R"({"id":"a/b","type":"t","client":"c","hostname":"h","created":null,"data":{},)"
      R"("metadata":{"start":null,"end":null},"events":null,"last_updated":null})";
  const std::string events =
      R"([{"id":7,"timestamp":"2024-05-01T08:00:00.250Z","duration":1.5,"data":{"app":"x"}}])";
  // Routes are given just for the calls whose answer matters. Inserts, heartbeats and the deletion
  // get the default empty 200, which must be enough for them. The count " 42\n" shows that white
  // space around the number is accepted.
  start(json::array({route("GET", "/api/0/info", 200, test::kInfoBody),
                     route("GET", "/api/0/buckets/", 200, "{\"a/b\":" + bucket + "}"),
                     route("GET", "/api/0/buckets/a%2Fb", 200, bucket),
                     route("GET", "/api/0/buckets/%2E/events", 200, events),
                     route("GET", "/api/0/buckets/x/events", 200, "[]"),
                     route("GET", "/api/0/buckets/%2E%2E/events/count", 200, " 42\n"),
                     route("POST", "/api/0/buckets/new", 304, "")}),
        "s3cret");
  // One time has a fraction and the other has none. In the query .25 is written with three digits
  // as .250, and whole seconds get no fraction at all.
  const auto start_time = *models::parse_time_rfc3339("2024-05-01T08:00:00.25Z");
  const auto end_time = *models::parse_time_rfc3339("2024-05-02T00:00:00Z");

  auto info = client_->get_info();
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->device_id, "dev-1");
  auto buckets = client_->get_buckets();
  ASSERT_TRUE(buckets) << buckets.error().debug();
  EXPECT_EQ(buckets->count("a/b"), 1u);
  auto one = client_->get_bucket("a/b");
  ASSERT_TRUE(one) << one.error().debug();
  EXPECT_EQ(one->id, "a/b");
  EXPECT_TRUE(client_->create_bucket(test::sample_bucket("new")));  // 304: already there
  auto got = client_->get_events(".", start_time, end_time, 5000);
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, 7);
  EXPECT_TRUE(client_->get_events("x", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(client_->get_events("x", std::nullopt, std::nullopt, 1));
  EXPECT_TRUE(client_->insert_events("x", {test::sample_event(0), test::sample_event(5)}));
  // The pulse times check how the number is written: 60.0 becomes "60" without a fraction, 0.5
  // stays as it is, 1e21 is spelled out in full digits without an exponent, and NaN is sent as
  // "NaN".
  for (double pulse : {60.0, 0.5, 1e21, std::nan("")}) {
    EXPECT_TRUE(client_->heartbeat("h b", test::sample_event(), pulse));
  }
  // The id goes into the path with its sign, as -5.
  EXPECT_TRUE(client_->delete_event("x", -5));
  auto count = client_->get_event_count("..", start_time, std::nullopt);
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 42);

  // The offset +00:00 needs its plus sign escaped as %2B, because a bare plus in a query is
  // commonly read as a space. The colons are escaped too.
  const std::string kStart = "start=2024-05-01T08%3A00%3A00.250%2B00%3A00";
  const std::string kEnd = "end=2024-05-02T00%3A00%3A00%2B00%3A00";
  // A bucket id takes up exactly one path segment: "/" becomes %2F, a space %20, and "." and ".."
  // become %2E and %2E%2E so that they are not resolved as dot segments. Options that were not
  // given leave no trace in the query, and without any there is no question mark.
  const struct {
    std::string method;
    std::string target;
    std::string body;  // "*": not checked
  } sent[] = {
      {"GET", "/api/0/info", ""},
      {"GET", "/api/0/buckets/", ""},
      {"GET", "/api/0/buckets/a%2Fb", ""},
      {"POST", "/api/0/buckets/new", test::sample_bucket("new").serialize()},
      {"GET", "/api/0/buckets/%2E/events?" + kStart + "&" + kEnd + "&limit=5000", ""},
      {"GET", "/api/0/buckets/x/events", ""},
      {"GET", "/api/0/buckets/x/events?limit=1", ""},
      {"POST", "/api/0/buckets/x/events",
       "[" + test::sample_event(0).serialize() + "," + test::sample_event(5).serialize() + "]"},
      {"POST", "/api/0/buckets/h%20b/heartbeat?pulsetime=60", test::sample_event().serialize()},
      {"POST", "/api/0/buckets/h%20b/heartbeat?pulsetime=0.5", "*"},
      {"POST", "/api/0/buckets/h%20b/heartbeat?pulsetime=1000000000000000000000", "*"},
      {"POST", "/api/0/buckets/h%20b/heartbeat?pulsetime=NaN", "*"},
      {"DELETE", "/api/0/buckets/x/events/-5", ""},
      {"GET", "/api/0/buckets/%2E%2E/events/count?" + kStart, ""},
  };
  const auto requests = stub_->requests();
  // The sizes must match before the loop, which indexes both lists with the same i.
  ASSERT_EQ(requests.size(), std::size(sent));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(sent[i].target);
    EXPECT_EQ(requests[i]["method"], sent[i].method);
    EXPECT_EQ(requests[i]["target"], sent[i].target);
    if (sent[i].body != "*") {
      EXPECT_EQ(requests[i]["body"], sent[i].body);
    }
    EXPECT_EQ(recorded_header(requests[i], "Authorization"), "Bearer s3cret");
    // The content type goes with POST only. GET and DELETE carry no body and must not announce
    // one.
    EXPECT_EQ(recorded_header(requests[i], "Content-Type"),
              sent[i].method == "POST" ? "application/json" : "");
    EXPECT_EQ(requests[i]["peer_port"], requests[0]["peer_port"]);  // one kept-alive connection
  }
}

// The client must report the code as it came, including 499 and 599, which have no standard reason
// phrase. The server's message in the body is kept out of the error text, which is built from
// status and URL alone.
TEST_F(RestClientStub, ErrorStatusesAreStatusErrorsWithTheirCodes) {
  json routes = json::array();
  const std::vector<int> statuses = {400, 401, 404, 413, 422, 499, 500, 503, 599};
  for (int status : statuses) {
    // There is one route per status, so a bucket id such as "b404" selects the answer and also
    // appears in the URL of the error.
    routes.push_back(route("GET", "/api/0/buckets/b" + std::to_string(status), status,
                           R"({"message":"the server's own words"})"));
  }
  start(routes);
  for (int status : statuses) {
    const std::string id = "b" + std::to_string(status);
    auto bucket = client_->get_bucket(id);
    ASSERT_FALSE(bucket) << status;
    EXPECT_EQ(bucket.error().status_code(), status);
    EXPECT_EQ(bucket.error().url, url("/api/0/buckets/" + id));
    EXPECT_EQ(bucket.error().text().find("the server's own words"), std::string::npos);
  }
  EXPECT_EQ(
      client_->get_bucket("b404").error().text(),
      "HTTP status client error (404 Not Found) for url (" + url("/api/0/buckets/b404") + ")");
  EXPECT_EQ(client_->get_bucket("b503").error().text(),
            "HTTP status server error (503 Service Unavailable) for url (" +
                url("/api/0/buckets/b503") + ")");
}

// A malformed answer is a decode error, not a partial result. In the event lists, one incomplete
// element spoils the whole list, a second value after the list is refused, and a bare event does
// not pass for a list of one.
TEST_F(RestClientStub, AnswersAreReadStrictly) {
  const std::string good = R"({"id":1,"timestamp":"2024-05-01T08:00:00Z","duration":0,"data":{}})";
  // The counts cover the edges of a signed 64-bit integer: 9223372036854775808 is one above the
  // maximum and fails, while -9223372036854775808 is the minimum and passes. 42.0 and the string
  // "42" are refused although they look like the number.
  start(json::array({
      route("GET", "/api/0/buckets/bad-one/events", 200, "[" + good + R"(,{"id":2,"data":{}}])"),
      route("GET", "/api/0/buckets/trailing/events", 200, "[" + good + "] []"),
      route("GET", "/api/0/buckets/object/events", 200, good),
      route("GET", "/api/0/buckets/c42/events/count", 200, "42"),
      route("GET", "/api/0/buckets/c42.0/events/count", 200, "42.0"),
      route("GET", "/api/0/buckets/c-big/events/count", 200, "9223372036854775808"),
      route("GET", "/api/0/buckets/c-min/events/count", 200, "-9223372036854775808"),
      route("GET", "/api/0/buckets/c-text/events/count", 200, "\"42\""),
      route("GET", "/api/0/buckets/lenient", 200,
            R"({"id":"lenient","type":"t","client":"c","hostname":"h","events":[)" + good +
                R"(,{"no":"event"}]})"),
      route("GET", "/api/0/buckets/trailing-bucket", 200,
            R"({"id":"x","type":"t","client":"c","hostname":"h"}x)"),
  }));
  for (const char* id : {"bad-one", "trailing", "object"}) {
    auto events = client_->get_events(id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(events) << id;
    EXPECT_EQ(events.error().kind, RequestErrorKind::kDecode) << id;
    // The body arrived whole and failed in parsing, so body_read is false. It is true when the
    // body itself breaks off.
    EXPECT_FALSE(events.error().body_read);
    EXPECT_EQ(events.error().text(),
              "error decoding response body for url (" + url("/api/0/buckets/") + id + "/events)");
  }
  // A failed call would become 0 here and so fail the comparison.
  EXPECT_EQ(client_->get_event_count("c42", std::nullopt, std::nullopt).value_or(0), 42);
  EXPECT_EQ(client_->get_event_count("c-min", std::nullopt, std::nullopt).value_or(0), INT64_MIN);
  for (const char* id : {"c42.0", "c-big", "c-text"}) {
    auto count = client_->get_event_count(id, std::nullopt, std::nullopt);
    ASSERT_FALSE(count) << id;
    EXPECT_EQ(count.error().kind, RequestErrorKind::kDecode) << id;
  }
  // Only the events list inside a bucket is lenient.
  auto bucket = client_->get_bucket("lenient");
  ASSERT_TRUE(bucket) << bucket.error().debug();
  ASSERT_TRUE(bucket->events);
  // The good event is kept and the object without event fields is dropped, so one of the two
  // remains.
  EXPECT_EQ(bucket->events->events().size(), 1u);
  // The leniency ends at the events list: a stray character after the bucket object still fails
  // the whole answer.
  EXPECT_FALSE(client_->get_bucket("trailing-bucket"));
}

// The array form assigns fields by position: hostname, version, testing, profile, device_id. The
// object form ignores the unknown key "more" and fills the absent profile with "default".
TEST_F(RestClientStub, InfoReadsAsObjectOrArrayButNotWithARepeatedKey) {
  // The three answers are given out in order, one per request, so the three get_info() calls below
  // depend on their sequence.
  start(json::array({
      {{"method", "GET"},
       {"path", "/api/0/info"},
       {"answers", json::array({
                       {{"body", R"({"hostname":"h","version":"v","testing":false,)"
                                 R"("device_id":"d","more":1})"}},
                       {{"body", R"(["h","v",true,"p","d"])"}},
                       {{"body", R"({"hostname":"h","version":"v","testing":false,)"
                                 R"("device_id":"d","device_id":"e"})"}},
                   })}},
  }));
  auto object = client_->get_info();
  ASSERT_TRUE(object) << object.error().debug();
  EXPECT_EQ(object->profile, "default");
  auto array = client_->get_info();
  ASSERT_TRUE(array) << array.error().debug();
  EXPECT_EQ(array->profile, "p");
  EXPECT_TRUE(array->testing);
  auto repeated = client_->get_info();
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind, RequestErrorKind::kDecode);
  // The parser's reason is kept in the cause, which names the repeated field.
  EXPECT_NE(repeated.error().cause.find("duplicate field `device_id`"), std::string::npos);
}

TEST_F(RestClientStub, LocalHostIsLockedAs127001ButAskedByName) {
  stub_ = std::make_unique<StubServer>(
      json{{"routes", json::array({route("GET", "/api/0/info", 200, test::kInfoBody)})}});
  ASSERT_TRUE(stub_->started());
  auto client = RestClient::create("LocalHost", stub_->port(), "qx-test", std::nullopt);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_TRUE(
      std::filesystem::exists(roots_.data() / "quorvix" / "client_locks" /
                              ("qx-test-at-127.0.0.1-on-" + std::to_string(stub_->port()))));
  ASSERT_TRUE(client->get_info());
  const auto requests = stub_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request keeps the name it was given, lower-cased, while the lock above uses the address.
  EXPECT_EQ(recorded_header(requests[0], "Host"), "localhost:" + std::to_string(stub_->port()));
  EXPECT_EQ(recorded_header(requests[0], "Authorization"), "");
}

}  // namespace
}  // namespace qx::client

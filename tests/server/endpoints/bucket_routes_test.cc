// The bucket routes of the real qx-server: listing, reading, creation with its host-name rules
// and 304 for an existing id (without a body), deletion, and refused bodies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/server/endpoints/route_table.h"

namespace qx::testing {
namespace {

// Sends bucket requests to a live server and compares status and body, first through a table of
// cases and then with single reads of what the table left behind. Each test starts a server of its
// own, and the rows of a table build on one another, so their order matters. Request bodies are
// joined from text without escaping, and an extra field has to bring its own leading comma.
std::string bucket(const std::string& id, const std::string& hostname,
                   const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"type\":\"t\",\"client\":\"c\",\"hostname\":\"" + hostname +
         "\"" + extra + "}";
}

TEST(BucketRoutes, CreateReadDeleteAndTheirRefusals) {
  LiveServer server;
  HttpClient http(server.port());
  // U+00A0 in UTF-8, which tries the whitespace rule beyond ASCII. The escape ends at the h
  // because that is no hex digit.
  const std::string nbsp = "my\xC2\xA0host";
  // The first POST has a in its body but b in its path, and the 404 for a shows that the path
  // decides. A later POST to b gets 304 even with a host name that is refused elsewhere, so
  // existence is checked before the name. The trailing space in "!local " counts as whitespace,
  // and !LOCAL is kept as an ordinary name.
  run_cases(
      http,
      {
          {"GET", "/api/0/buckets/", "", 200, "{}"},
          {"GET", "/api/0/buckets", "", 200, "{}"},
          {"POST", "/api/0/buckets/b", bucket("a", "h"), 200, ""},
          {"GET", "/api/0/buckets/a", "", 404, message("The requested bucket 'a' does not exist")},
          {"POST", "/api/0/buckets/b", bucket("b", "other", ",\"data\":{\"x\":1}"), 304, ""},
          {"POST", "/api/0/buckets/sp", bucket("sp", "my host"), 400,
           message("Invalid hostname my host: hostname may not contain whitespace")},
          {"POST", "/api/0/buckets/sp", bucket("sp", nbsp), 400,
           message("Invalid hostname " + nbsp + ": hostname may not contain whitespace")},
          {"POST", "/api/0/buckets/b", bucket("b", "my host"), 304, ""},
          {"POST", "/api/0/buckets/sp", bucket("sp", "!local "), 400,
           message("Invalid hostname !local : hostname may not contain whitespace")},
          {"POST", "/api/0/buckets/empty", bucket("empty", ""), 200, ""},
          {"POST", "/api/0/buckets/upper", bucket("upper", "!LOCAL"), 200, ""},
          {"POST", "/api/0/buckets/plain", bucket("plain", "h"), 404, message("Not Found"), false,
           "text/plain"},
          {"POST", "/api/0/buckets/bad", "{\"id\":", 400,
           "{\"message\":\"Bad Request: parse error:", true},
          {"POST", "/api/0/buckets/bad", "{\"id\":1}", 422,
           "{\"message\":\"Unprocessable Entity: parse error:", true},
          {"DELETE", "/api/0/buckets/nope", "", 404,
           message("The requested bucket 'nope' does not exist")},
          {"DELETE", "/api/0/buckets/empty", "", 200, ""},
          {"GET", "/api/0/buckets/empty", "", 404,
           message("The requested bucket 'empty' does not exist")},
      });

  auto b = nlohmann::json::parse(http.get("/api/0/buckets/b").body);
  EXPECT_EQ(b["hostname"], "h");  // the first form stays
  EXPECT_EQ(b["data"], nlohmann::json::object());
  EXPECT_EQ(b["metadata"], nlohmann::json::parse(R"({"start":null,"end":null})"));
  auto all = nlohmann::json::parse(http.get("/api/0/buckets/").body);
  // b and upper are left: empty was deleted, and the refused requests created nothing.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["upper"]["hostname"], "!LOCAL");
  EXPECT_TRUE(server.serving());
}

TEST(BucketRoutes, LocalHostNameAndEventsInTheBody) {
  LiveServer server;
  HttpClient http(server.port());
  std::string device = nlohmann::json::parse(http.get("/api/0/info").body)["device_id"];
  // With !local the server fills in its own host name and device id, so the x sent here must not
  // survive.
  ASSERT_EQ(http.post("/api/0/buckets/l", bucket("l", "!local", ",\"data\":{\"device_id\":\"x\"}"))
                .status,
            200);
  auto l = nlohmann::json::parse(http.get("/api/0/buckets/l").body);
  EXPECT_EQ(l["hostname"], "test-host");  // the stand-in name of the test environment
  EXPECT_EQ(l["data"]["device_id"], device);

  std::string events =
      R"(,"events":[{"timestamp":"2024-01-01T00:00:00Z","duration":1.5,"data":{"k":1}}])";
  ASSERT_EQ(http.post("/api/0/buckets/w", bucket("w", "h", events)).status, 200);
  auto w = nlohmann::json::parse(http.get("/api/0/buckets/w").body);
  // The bucket itself does not repeat the events it was created with; they show in its metadata
  // and under its events route.
  EXPECT_TRUE(w["events"].is_null());
  EXPECT_EQ(w["metadata"]["start"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(http.get("/api/0/buckets/w/events").body,
            R"([{"id":1,"timestamp":"2024-01-01T00:00:00Z","duration":1.5,"data":{"k":1}}])");
  EXPECT_TRUE(server.serving());
}

}  // namespace
}  // namespace qx::testing

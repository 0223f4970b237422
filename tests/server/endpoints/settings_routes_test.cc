// The settings routes of the real qx-server: values kept as sent, the key length limit in bytes,
// deletes, and the privacy filters: valid rules take effect at once, invalid ones are refused
// and leave the stored rules as they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/server/endpoints/route_table.h"

namespace qx::testing {
namespace {

TEST(SettingsRoutes, ReadWriteDeleteAndKeyLimits) {
  LiveServer server;
  HttpClient http(server.port());
  const std::string s = "/api/0/settings/";
  std::string euro43;
  // One euro sign is three bytes in UTF-8, so the decoded key has 43 characters but 129 bytes. A
  // limit counted in characters would let it through.
  for (int i = 0; i < 43; ++i) euro43 += "%E2%82%AC";
  // The rows share one server and run in order, so a later row can read what an earlier one stored
  // or deleted. A key of 127 bytes is accepted and one of 128 refused. The long key sent with the
  // body "{" gets the parse error instead, which shows that the body is parsed before the key is
  // measured. A value comes back compact and with its object keys sorted.
  run_cases(http, {
                      {"GET", s, "", 200, "{}"},
                      {"GET", "/api/0/settings", "", 200, "{}"},
                      {"GET", s + "never", "", 200, "null"},
                      {"POST", s + "str", "\"text\"", 201, ""},
                      {"GET", s + "str", "", 200, "\"text\""},
                      {"POST", s + "obj", R"({"b": [1, 2.5], "a": null})", 201, ""},
                      {"GET", s + "obj", "", 200, R"({"a":null,"b":[1,2.5]})"},
                      {"POST", s + std::string(127, 'k'), "1", 201, ""},
                      {"POST", s + std::string(128, 'k'), "1", 400, message("Too long key")},
                      {"GET", s + std::string(128, 'k'), "", 400, message("Too long key")},
                      {"DELETE", s + std::string(128, 'k'), "", 400, message("Too long key")},
                      {"POST", s + euro43, "1", 400, message("Too long key")},
                      {"POST", s + std::string(128, 'k'), "{", 400,
                       "{\"message\":\"Bad Request: parse error:", true},
                      {"POST", s + "plain", "1", 404, message("Not Found"), false, "text/plain"},
                      {"DELETE", s + "never", "", 200, ""},
                      {"DELETE", s + "str", "", 200, ""},
                      {"GET", s + "str", "", 200, "null"},
                  });
  // Only two keys are left: "str" was deleted, and the refused posts stored nothing. The expected
  // object is pieced together around the 127-byte key, with the quotes of that key inside the raw
  // strings on either side.
  auto all = nlohmann::json::parse(http.get(s).body);
  EXPECT_EQ(all, nlohmann::json::parse(R"({"obj":{"a":null,"b":[1,2.5]},")" +
                                       std::string(127, 'k') + R"(":1})"));
  EXPECT_TRUE(server.serving());
}

TEST(SettingsRoutes, PrivacyFiltersAreCheckedBeforeTheyAreStored) {
  LiveServer server;
  HttpClient http(server.port());
  const std::string rules =
      R"([{"enabled":true,"bucket_prefix":"p","field":"title","pattern":"secret","action":"drop"}])";
  // Only the first title contains "secret", so a post of this pair stores one event while the
  // rules hold and two without them.
  const std::string events =
      R"([{"timestamp":"2024-01-01T00:00:00Z","duration":1,"data":{"title":"a secret"}},)"
      R"({"timestamp":"2024-01-01T00:00:01Z","duration":1,"data":{"title":"open"}}])";
  ASSERT_EQ(http.post("/api/0/buckets/p1", R"({"id":"p1","type":"t","client":"c","hostname":"h"})")
                .status,
            200);
  ASSERT_EQ(http.post("/api/0/settings/privacy_filters", rules).status, 201);
  EXPECT_EQ(nlohmann::json::parse(http.post("/api/0/buckets/p1/events", events).body).size(), 1u);

  const std::string f = "/api/0/settings/privacy_filters";
  // Each refused body fails at a different stage: the shape of the list, the regex (a look-ahead),
  // then a drop rule without a field. The look-ahead row needs the j delimiter, because its
  // pattern contains the characters that would end a plain raw string. The last row compares with
  // a parsed and dumped copy, since the route answers in that compact, sorted form.
  run_cases(
      http,
      {
          {"POST", f, R"({"not":"a list"})", 400,
           "{\"message\":\"Invalid privacy_filters: Failed to parse privacy filter rules:", true},
          {"POST", f, R"j([{"enabled":true,"field":"title","pattern":"a(?=b)","action":"drop"}])j",
           400,
           "{\"message\":\"Invalid privacy_filters: Rule with pattern \\\"a(?=b)\\\" has an "
           "invalid regex:",
           true},
          {"POST", f, R"([{"enabled":true,"pattern":"x","action":"drop"}])", 400,
           "{\"message\":\"Invalid privacy_filters: Drop rule with pattern", true},
          {"GET", f, "", 200, nlohmann::json::parse(rules).dump()},
      });
  // The refused writes changed nothing: the first rules still drop.
  EXPECT_EQ(nlohmann::json::parse(http.post("/api/0/buckets/p1/events", events).body).size(), 1u);
  // Deleting the key must also end the filtering in the running server, so the same two events are
  // now both stored.
  ASSERT_EQ(http.del(f).status, 200);
  EXPECT_EQ(nlohmann::json::parse(http.post("/api/0/buckets/p1/events", events).body).size(), 2u);
  EXPECT_TRUE(server.serving());
}

}  // namespace
}  // namespace qx::testing

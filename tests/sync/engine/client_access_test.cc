// The server side of a copy over the REST client, against the stub server: the error forms,
// the 404 of a missing bucket, the single-event route and the deletion walk.
#include "sync/engine/client_access.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_server.h"

namespace qx::sync::engine {
namespace {

using nlohmann::json;

// Drives a ClientAccess against a local stub HTTP server and checks both its results and the
// requests that reached the server. Each test builds canned answers with route and hands them to
// start, which brings up the stub, makes a REST client on the stub's port and wraps it in the
// object under test. start has to come first, because the fixture's pointers are empty until then.
// targets reads the stub's request log back, so a test can also show that a request was not sent.
json route(std::string method, std::string path, int status, std::string body) {
  return {{"method", std::move(method)},
          {"path", std::move(path)},
          {"answers", json::array({{{"status", status}, {"body", std::move(body)}}})}};
}

class ClientAccessTest : public ::testing::Test {
 protected:
  // A request that matches no route is answered 200 with an empty JSON object, so a test lists
  // only the answers that differ from that.
  void start(json routes) {
    stub_ = std::make_unique<qx::testing::StubServer>(
        json{{"routes", std::move(routes)}, {"default", {{"status", 200}, {"body", "{}"}}}});
    ASSERT_TRUE(stub_->started());
    auto made =
        client::RestClient::create("127.0.0.1", stub_->port(), "qx-sync-test", std::nullopt);
    ASSERT_TRUE(made) << made.error().text();
    client_.emplace(std::move(*made));
    side_ = std::make_unique<ClientAccess>(*client_);
  }
  std::vector<std::string> targets(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : stub_->requests()) {
      if (r["method"] == method) out.push_back(r["target"]);
    }
    return out;
  }

  // Members are destroyed in reverse order: side_ goes before the client it was built on, and the
  // client before the stub.
  qx::testing::TempRoots roots_;
  std::unique_ptr<qx::testing::StubServer> stub_;
  std::optional<client::RestClient> client_;
  std::unique_ptr<ClientAccess> side_;
};

TEST_F(ClientAccessTest, MissingBucketIsNoSuchBucketWithOneWarning) {
  start(json::array({route("GET", "/api/0/buckets/gone", 404, R"({"message":"no"})"),
                     route("POST", "/api/0/buckets/exists", 304, "")}));
  EXPECT_EQ(side_->debug().rfind("QxClient(baseurl=", 0), 0u);
  log::Capture capture;
  auto gone = side_->get_bucket("gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), datastore::DatastoreError::no_such_bucket("gone"));
  auto warnings = capture.messages(kAccessMethodTarget, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("RequestError { kind: Status(404)", 0), 0u) << warnings[0];
  // The POST is answered 304, which create_bucket counts as success: a bucket that is already
  // there is no error.
  models::Bucket b;
  b.id = "exists";
  EXPECT_TRUE(side_->create_bucket(b).has_value());

  // With the server gone there is no status to map, so the same call now gives an internal error.
  // Only the start of the text is compared.
  stub_->stop();
  auto down = side_->get_bucket("x");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, datastore::DatastoreError::Kind::kInternalError);
  EXPECT_EQ(down.error().text.rfind("Unexpected error fetching bucket x: error sending request", 0),
            0u)
      << down.error().text;
}

TEST_F(ClientAccessTest, SingleEventRouteAndDeletionStopsAtTheFirstFailure) {
  start(json::array(
      {route("GET", "/api/0/buckets/b/events/7", 200,
             R"({"id":7,"timestamp":"2024-05-01T08:00:00.25Z","duration":1.5,"data":{"a":1}})"),
       route("GET", "/api/0/buckets/b/events/8", 200, "not json"),
       route("DELETE", "/api/0/buckets/b/events/2", 500, R"({"message":"boom"})"),
       route("GET", "/api/0/buckets/b/events/count", 200, "42")}));
  auto e = side_->get_event("b", 7);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->id, 7);
  EXPECT_EQ(e->duration, models::Span::from_nanos(1'500'000'000));
  EXPECT_FALSE(side_->get_event("b", 8).has_value());
  EXPECT_EQ(*side_->get_event_count("b"), 42);

  // Event 1 has no route and gets the default 200, event 2 gets 500, and event 3 must not be
  // requested.
  auto deleted = side_->delete_events("b", {1, 2, 3});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().find("500"), std::string::npos) << deleted.error();
  EXPECT_EQ(targets("DELETE"),
            (std::vector<std::string>{"/api/0/buckets/b/events/1", "/api/0/buckets/b/events/2"}));
  // An empty list succeeds without a request, so the DELETE count stays at 2.
  EXPECT_TRUE(side_->delete_events("b", {}).has_value());
  EXPECT_EQ(targets("DELETE").size(), 2u);
}

}  // namespace
}  // namespace qx::sync::engine

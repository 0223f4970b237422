// RestClient against a real qx-server on a free loopback port with temporary roots. Skipped
// while the build has no qx-server (set QX_SERVER_BINARY to run them against a built one).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/rest_client.h"
#include "tests/client/client_support.h"
#include "tests/support/qx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_server.h"

namespace qx::client {
namespace {

using testing::QxServer;

// The members are built in the order roots_, server_, client_ and destroyed in reverse, so the
// client goes first, then the server it talks to, and the temporary roots outlive both.
class RealServer : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so start() is not reached when there is
  // no server binary.
  void SetUp() override {
    if (!QxServer::available()) GTEST_SKIP() << "qx-server is not built";
  }
  // Starts the server and a client of it; the client waits until the server answers.
  void start(std::optional<std::string> server_key, std::optional<std::string> client_key) {
    // ASSERT macros return from the function they stand in, so this helper must return void. The
    // server has to be up before its port can be asked for below.
    server_.emplace(std::move(server_key));
    ASSERT_TRUE(server_->started());
    auto client =
        RestClient::create("127.0.0.1", server_->port(), "qx-sync", std::move(client_key));
    ASSERT_TRUE(client) << client.error().text();
    client_.emplace(std::move(*client));
    auto waited = client_->wait_for_server();
    ASSERT_TRUE(waited) << waited.error().text();
  }

  testing::TempRoots roots_;
  std::optional<QxServer> server_;
  std::optional<RestClient> client_;
};

// The steps build on one another, and the counts follow from them. Two events are inserted, the
// four heartbeats at offset 100 merge into one more, and one event is deleted, which leaves 2 + 1
// - 1 = 2 at the end.
TEST_F(RealServer, EveryOperationRoundTrips) {
  start(std::nullopt, std::nullopt);
  ASSERT_TRUE(client_->get_info());
  auto missing = client_->get_bucket("b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status_code(), 404);
  ASSERT_TRUE(client_->create_bucket(test::sample_bucket("b")));
  EXPECT_TRUE(client_->create_bucket(test::sample_bucket("b")));  // 304 is a success
  auto bucket = client_->get_bucket("b");
  ASSERT_TRUE(bucket) << bucket.error().debug();
  EXPECT_EQ(bucket->hostname, "host");
  auto buckets = client_->get_buckets();
  ASSERT_TRUE(buckets);
  EXPECT_EQ(buckets->count("b"), 1u);

  ASSERT_TRUE(client_->insert_events("b", {test::sample_event(0), test::sample_event(10)}));
  auto events = client_->get_events("b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events) << events.error().debug();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].timestamp, test::sample_event(10).timestamp);  // newest first
  EXPECT_EQ(client_->get_events("b", std::nullopt, std::nullopt, 1)->size(), 1u);
  // An open end with a start of 5 leaves out the event at offset 0 and counts the one at 10, hence
  // 1.
  EXPECT_EQ(client_->get_event_count("b", test::sample_event(5).timestamp, std::nullopt), 1);
  // A whole number, a fraction, a value beyond the 64-bit integer range and NaN: the server has to
  // accept the query text the client writes for each of them.
  for (double pulse : {60.0, 0.5, 1e21, std::nan("")}) {
    EXPECT_TRUE(client_->heartbeat("b", test::sample_event(100), pulse)) << pulse;
  }
  ASSERT_TRUE((*events)[0].id);
  // This is the newest of the two events read before the heartbeats, the one at offset 10, so the
  // event at 0 and the merged heartbeat remain.
  ASSERT_TRUE(client_->delete_event("b", *(*events)[0].id));
  EXPECT_EQ(client_->get_event_count("b", std::nullopt, std::nullopt), 2);
  EXPECT_EQ(client_->get_bucket("nope").error().status_code(), 404);
}

// The ids hold characters that have a meaning of their own in a URL: separators, the escape sign,
// and the dot segments that URL normalisation would remove. "%2e" has to stay three literal
// characters and not turn into ".".
TEST_F(RealServer, EveryBucketIdReachesItsOwnBucket) {
  start(std::nullopt, std::nullopt);
  const std::vector<std::string> ids = {"a/b",    "?",   "#",           "%",
                                        "\\",     ".",   "..",          " ",
                                        " x  y ", "%2e", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"};
  for (const auto& id : ids) {
    ASSERT_TRUE(client_->create_bucket(test::sample_bucket(id))) << id;
    ASSERT_TRUE(client_->insert_events(id, {test::sample_event()})) << id;
  }
  // Reading waits until all twelve buckets exist. A repeated creation counts as a success, so two
  // ids that fell together would pass the first loop and show up only here or in the size of the
  // map.
  for (const auto& id : ids) {
    auto bucket = client_->get_bucket(id);
    ASSERT_TRUE(bucket) << id << ": " << bucket.error().text();
    EXPECT_EQ(bucket->id, id);
    EXPECT_EQ(client_->get_event_count(id, std::nullopt, std::nullopt), 1) << id;
  }
  auto buckets = client_->get_buckets();
  ASSERT_TRUE(buckets);
  EXPECT_EQ(buckets->size(), ids.size());
}

TEST_F(RealServer, KeyedServerGetsTheKeyOnEveryRequestButInfo) {
  start("k3y", "k3y");
  ASSERT_TRUE(client_->create_bucket(test::sample_bucket("b")));
  ASSERT_TRUE(client_->get_buckets());
  // The first client still holds its lock for this address and port, so the keyless one needs
  // another name to be created at all.
  auto keyless = RestClient::create("127.0.0.1", server_->port(), "qx-other", std::nullopt);
  ASSERT_TRUE(keyless);
  EXPECT_TRUE(keyless->get_info());
  EXPECT_EQ(keyless->get_buckets().error().status_code(), 401);
}

TEST_F(RealServer, ProxiesFromTheEnvironmentAreNotUsed) {
  // The stub answers 502 to whatever it gets, so a request sent through it would fail and also
  // leave a record.
  testing::StubServer proxy(nlohmann::json{{"default", {{"status", 502}}}});
  ASSERT_TRUE(proxy.started());
  const std::string proxy_url = proxy.base_url();
  testing::ScopedEnv lower("http_proxy", proxy_url.c_str());
  testing::ScopedEnv upper("HTTP_PROXY", proxy_url.c_str());
  testing::ScopedEnv all("ALL_PROXY", proxy_url.c_str());
  // A no_proxy inherited from the caller's environment could exempt loopback by itself and let the
  // test pass for the wrong reason. The variables are set before start() so that they are in place
  // for the client's construction as well as its requests.
  testing::ScopedEnv no_proxy("no_proxy", nullptr);
  start(std::nullopt, std::nullopt);
  ASSERT_TRUE(client_->create_bucket(test::sample_bucket("b")));
  ASSERT_TRUE(client_->heartbeat("b", test::sample_event(), 60));
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace qx::client

// One client shared by threads, its connections, proxies from the environment, and the API
// key kept out of every text.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/rest_client.h"
#include "platform/log.h"
#include "tests/client/client_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_server.h"

namespace qx::client {
namespace {

using nlohmann::json;
using test::route;
using testing::ScopedEnv;
using testing::StubServer;

// Eight threads make 25 calls each through one client, 200 requests in total. The mix of two
// endpoints would expose an answer handed to the wrong thread, since a count body does not read as
// info and the other way round.
TEST(SharedClient, EightThreadsShareOneClientAndItsConnections) {
  testing::TempRoots roots;
  StubServer stub(
      json{{"routes", json::array({route("GET", "/api/0/info", 200, test::kInfoBody),
                                   route("GET", "/api/0/buckets/b/events/count", 200, "3")})}});
  ASSERT_TRUE(stub.started());
  auto client = RestClient::create("127.0.0.1", stub.port(), "qx-threads", "k");
  ASSERT_TRUE(client);
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  // The threads only count failures in this atomic, and the main thread checks the sum after they
  // have ended.
  std::atomic<int> failures{0};
  {
    // The jthreads join when the vector is destroyed at the end of this block. The block is needed
    // so that all calls are finished before the failures and the stub's record are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Adding the thread number shifts the alternation, so neighbouring threads start with
          // different endpoints.
          const bool ok = (i + t) % 2 == 0
                              ? client->get_info().has_value()
                              : client->get_event_count("b", std::nullopt, std::nullopt) == 3;
          if (!ok) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const auto requests = stub.requests();
  EXPECT_EQ(requests.size(), size_t{kThreads * kCalls});
  std::set<int> ports;
  // The peer port identifies the client's end of a connection, so the number of distinct ports is
  // the number of connections opened.
  for (const auto& r : requests) ports.insert(r["peer_port"].get<int>());
  EXPECT_LE(ports.size(), size_t{kThreads});  // each pooled handle keeps its connection
}

// Proxy and server give the same valid answer, so a call sent through the proxy would succeed as
// well. Only the two request records show which way it went.
TEST(SharedClient, ProxiesFromTheEnvironmentNeverSeeLoopbackTraffic) {
  testing::TempRoots roots;
  StubServer proxy(json{{"default", {{"status", 200}, {"body", test::kInfoBody}}}});
  StubServer server(json{{"default", {{"status", 200}, {"body", test::kInfoBody}}}});
  ASSERT_TRUE(proxy.started());
  ASSERT_TRUE(server.started());
  const std::string proxy_url = proxy.base_url();
  ScopedEnv lower("http_proxy", proxy_url.c_str());
  ScopedEnv upper("HTTP_PROXY", proxy_url.c_str());
  ScopedEnv all("ALL_PROXY", proxy_url.c_str());
  ScopedEnv all_lower("all_proxy", proxy_url.c_str());
  // Both spellings are handled, because either could exempt loopback hosts and hide a client that
  // does use the proxy.
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    auto client = RestClient::create(host, server.port(), std::string("qx-proxy-") + host, "key");
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->get_info()) << host;
  }
  // Nobody listens on [::1] here; what matters is that the proxy is not asked either.
  auto v6 = RestClient::create("[::1]", testing::free_port(), "qx-proxy-v6", "key");
  ASSERT_TRUE(v6);
  (void)v6->get_info();  // deliberately ignored: only the proxy's record is checked
  // One request for each of the three host spellings. The IPv6 client asks another port and adds
  // nothing here.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(proxy.requests().empty());
}

// The errors collected come from different places: a lock refusal, an undecodable body, a failed
// status and a failed connection. The 404 answer has the key as its body, so a text that quoted
// the body would be caught too.
TEST(SharedClient, TheKeyIsInNoErrorTextNorLogLine) {
  testing::TempRoots roots;
  const std::string key = "s3cret-Key-9f";
  StubServer stub(json{{"routes", json::array({route("GET", "/api/0/info", 200, "{}"),
                                               route("GET", "/api/0/buckets/gone", 404, key)})}});
  ASSERT_TRUE(stub.started());
  // The capture starts before the first client is made, so log lines from construction are
  // included.
  log::Capture capture;
  auto client = RestClient::create("127.0.0.1", stub.port(), "qx-key", key);
  ASSERT_TRUE(client);
  // The other port gives this client a lock of its own, so it is created, and its request then
  // fails because nothing listens there.
  auto refused = RestClient::create("127.0.0.1", testing::free_port(), "qx-key", key);
  ASSERT_TRUE(refused);
  auto again = RestClient::create("127.0.0.1", stub.port(), "qx-key", key);  // AlreadyRunning
  ASSERT_FALSE(again);

  std::vector<std::string> texts = {client->debug(), again.error().text()};
  auto add = [&](const RequestError& e) {
    texts.push_back(e.text());
    texts.push_back(e.debug());
  };
  add(client->get_info().error());
  add(client->get_bucket("gone").error());
  add(refused->get_info().error());
  for (const auto& record : capture.records()) texts.push_back(record.message);
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
  }
  // Without this check the test could pass simply because the key was never used.
  EXPECT_EQ(testing::recorded_header(stub.requests().at(0), "Authorization"), "Bearer " + key);
}

}  // namespace
}  // namespace qx::client

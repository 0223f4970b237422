// The transfer layer against the stub server: what goes on the wire, keep-alive, time-outs,
// bodies that break off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/transfer.h"
#include "tests/support/stub_server.h"

namespace qx::client {
namespace {

using nlohmann::json;
using testing::recorded_header;
using testing::StubServer;

// Leaves the other fields at their defaults: a GET without body or extra headers. Tests change
// what they need on the returned request.
HttpRequest get(const StubServer& stub, const std::string& target) {
  HttpRequest r;
  r.url = stub.base_url() + target;
  return r;
}

// Three requests of different kinds go through one pool in turn. `connects` is the number of
// connections opened for a transfer, so 1 for the first and 0 for the next two means that the
// connection was reused, and the equal peer ports confirm it from the server's side.
TEST(TransferStub, SendsMethodBodyAndHeadersAndReusesTheConnection) {
  StubServer stub(
      {{"routes",
        json::array({{{"method", "POST"},
                      {"path", "/p"},
                      {"answers", {{{"status", 201}, {"body", "made"}}}}},
                     {{"method", "DELETE"}, {"path", "/d"}, {"answers", {{{"status", 200}}}}}})},
       {"default", {{"status", 200}, {"body", "[1]"}}}});
  ASSERT_TRUE(stub.started());
  // The json list carries the content type and the authorization, the plain list just the
  // authorization. A request only points to its list, so `headers` has to outlive the transfers.
  auto headers = ApiHeaders::create("k3y");
  ASSERT_TRUE(headers);
  HandlePool pool;
  const std::string big(200'000, 'x');  // large enough that libcurl would wait for 100 Continue

  HttpRequest post = get(stub, "/p");
  post.method = "POST";
  post.body = big;
  post.headers = &headers->json;
  auto posted = pool.perform(post);
  ASSERT_TRUE(posted) << posted.error().debug();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "made");
  EXPECT_EQ(posted->connects, 1);

  HttpRequest del = get(stub, "/d");
  del.method = "DELETE";
  del.headers = &headers->plain;
  auto deleted = pool.perform(del);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->connects, 0);
  // This request has no header list, so no key may be left over from the previous transfers on the
  // reused handle.
  HttpRequest plain = get(stub, "/g?x=1");
  auto got = pool.perform(plain);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "[1]");
  EXPECT_EQ(got->connects, 0);

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"].get<std::string>().size(), big.size());
  EXPECT_EQ(recorded_header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(recorded_header(requests[0], "Authorization"), "Bearer k3y");
  // libcurl would send "Expect: 100-continue" by itself for a body this large. The header must be
  // absent, or the upload could stall while waiting for the go-ahead.
  EXPECT_EQ(recorded_header(requests[0], "Expect"), "");
  EXPECT_EQ(requests[1]["method"], "DELETE");
  EXPECT_EQ(recorded_header(requests[1], "Authorization"), "Bearer k3y");
  EXPECT_EQ(recorded_header(requests[1], "Content-Type"), "");
  EXPECT_EQ(requests[2]["target"], "/g?x=1");
  EXPECT_EQ(recorded_header(requests[2], "Authorization"), "");
  EXPECT_EQ(requests[0]["peer_port"], requests[1]["peer_port"]);
  EXPECT_EQ(requests[1]["peer_port"], requests[2]["peer_port"]);
}

// The stub accepts the request and does not answer. The connection itself succeeds, so the error
// is a time-out and not a connection failure.
TEST(TransferStub, NoAnswerInTimeIsATimeout) {
  StubServer stub(json{{"default", {{"hang", true}}}});
  ASSERT_TRUE(stub.started());
  HandlePool pool;
  // A time-out that has already run out must not read as libcurl's "no time-out".
  for (auto timeout : {std::chrono::milliseconds(300), std::chrono::milliseconds(0)}) {
    HttpRequest r = get(stub, "/x");
    r.timeout = timeout;
    const auto start = std::chrono::steady_clock::now();
    auto response = pool.perform(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, RequestErrorKind::kRequest);
    EXPECT_TRUE(response.error().is_timeout());
    EXPECT_FALSE(response.error().is_connect());
    // The bound is far above 300 ms to allow for a slow machine, yet it still catches a transfer
    // that waits without a limit.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// Both answers have a ten-byte body that is cut short. With status 200 that is the error, but with
// status 500 the failed status is what the caller needs to hear about.
TEST(TransferStub, BodyThatBreaksOffIsABodyReadFailureUnlessTheStatusFailed) {
  StubServer stub(
      {{"routes",
        json::array({{{"path", "/bad"},
                      {"answers", {{{"status", 500}, {"body", "0123456789"}, {"truncate", 3}}}}}})},
       {"default", {{"status", 200}, {"body", "0123456789"}, {"truncate", 3}}}});
  ASSERT_TRUE(stub.started());
  HandlePool pool;
  auto cut = pool.perform(get(stub, "/ok"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, RequestErrorKind::kDecode);
  // body_read separates a body that did not arrive whole from one that arrived and could not be
  // parsed, as both have the kind kDecode.
  EXPECT_TRUE(cut.error().body_read);
  // perform() has to pass the 500 on in spite of the broken body, so that check_status can turn it
  // into a status error.
  auto failed = check_status(pool.perform(get(stub, "/bad")), "u");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status_code(), 500);
}

}  // namespace
}  // namespace qx::client

// RestClient::wait_for_server: its schedule of attempts, what ends it early, and its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/rest_client.h"
#include "tests/client/client_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_server.h"

namespace qx::client {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::StubServer;

// The steady clock does not jump when the system time is set, so the bounds below measure real
// waiting.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
// has to return a client. The error text is read only when the check fails.
RestClient client_on(uint16_t port) {
  auto client = RestClient::create("127.0.0.1", port, "qx-wait", std::nullopt);
  EXPECT_TRUE(client) << client.error().text();
  return std::move(*client);
}

// The whole message, compared exactly, so a change of the bound or of the wording shows up here.
std::string not_responding(uint16_t port) {
  return "Server at http://127.0.0.1:" + std::to_string(port) +
         " not responding after 10 seconds of retrying";
}

TEST(WaitForServer, RefusedPortIsRetriedUntilTheBound) {
  testing::TempRoots roots;
  const uint16_t port = testing::free_port();
  ASSERT_NE(port, 0);
  RestClient client = client_on(port);
  const auto start = Clock::now();
  auto waited = client.wait_for_server();
  const double took = seconds_since(start);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), not_responding(port));
  // The lower limit shows that the wait did not give up early, the upper one that the last attempt
  // did not carry it far past ten seconds.
  EXPECT_GE(took, 9.9);
  EXPECT_LT(took, 11.0);
}

// Answers whose body breaks off are retried, so the stub sees every attempt.
TEST(WaitForServer, AttemptsFollowTheDoublingPauses) {
  testing::TempRoots roots;
  StubServer stub(json{{"default", {{"status", 200}, {"body", test::kInfoBody}, {"truncate", 5}}}});
  ASSERT_TRUE(stub.started());
  RestClient client = client_on(stub.port());
  auto waited = client.wait_for_server();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), not_responding(stub.port()));

  const auto requests = stub.requests();
  // Eleven gaps need twelve requests; the loop reads requests[i + 1], so a shorter list has to end
  // the test here.
  ASSERT_GE(requests.size(), 12u);
  // Gaps between attempts, not times since the first: on a loaded machine each attempt's own
  // duration adds up, while each pause must still be at least its doubling step.
  const std::vector<double> gaps = {0.1, 0.2, 0.4, 0.8, 1, 1, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < gaps.size(); ++i) {
    const double gap = requests[i + 1]["time"].get<double>() - requests[i]["time"].get<double>();
    // The small allowance below covers timing jitter, the larger one above covers the attempt
    // itself, which is part of the gap.
    EXPECT_GE(gap, gaps[i] - 0.02) << i;
    EXPECT_LE(gap, gaps[i] + 0.3) << i;
  }
  for (const auto& r : requests) EXPECT_EQ(r["target"], "/api/0/info");
  // The pauses put attempts at 0, 0.1, 0.3, 0.7 and 1.5 seconds and then one each second up to
  // 9.5, which makes thirteen. A slow machine may lose the last one, hence the twelve accepted
  // above.
  EXPECT_LE(requests.size(), 13u);
}

TEST(WaitForServer, ServerThatNeverAnswersTimesOutEachAttempt) {
  testing::TempRoots roots;
  StubServer stub(json{{"default", {{"hang", true}}}});
  ASSERT_TRUE(stub.started());
  RestClient client = client_on(stub.port());
  const auto start = Clock::now();
  auto waited = client.wait_for_server();
  const double took = seconds_since(start);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), not_responding(stub.port()));
  EXPECT_LT(took, 11.0);
  // Attempts at 0, 0.6 (0.5 time-out, 0.1 pause), 1.3, 2.2, 3.8, 5.8, 7.8, 9.8.
  const auto requests = stub.requests();
  // Eight starts are expected; one more or one fewer is accepted for timing.
  EXPECT_GE(requests.size(), 7u);
  EXPECT_LE(requests.size(), 9u);
}

// An answer that arrives whole settles the matter, even a bad one: only broken or absent answers
// are worth another attempt. The last case is valid JSON with too few fields, so it fails in
// decoding rather than in transfer.
TEST(WaitForServer, StatusErrorOrBadInfoEndsTheWaitAtOnce) {
  testing::TempRoots roots;
  const struct {
    json answer;
    std::string text_start;
  } cases[] = {
      {{{"status", 500}, {"body", "{\"message\":\"x\"}"}},
       "HTTP status server error (500 Internal Server Error)"},
      {{{"status", 404}}, "HTTP status client error (404 Not Found)"},
      {{{"status", 200}, {"body", "{\"hostname\":\"h\"}"}}, "error decoding response body"},
  };
  for (const auto& c : cases) {
    StubServer stub(json{{"default", c.answer}});
    ASSERT_TRUE(stub.started());
    RestClient client = client_on(stub.port());
    const auto start = Clock::now();
    auto waited = client.wait_for_server();
    ASSERT_FALSE(waited);
    // Only the opening is compared, so whatever follows it in the message is left open.
    EXPECT_EQ(waited.error().text().substr(0, c.text_start.size()), c.text_start);
    // The underlying request error is kept, which sets this result apart from running out of time.
    ASSERT_NE(waited.error().request_error(), nullptr);
    EXPECT_LT(seconds_since(start), 1.0);
    // The time limit alone would not rule out a retry, since the first pause is just 0.1 seconds;
    // the count does.
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

// The first answer is cut short and the second carries the full info, so exactly two requests mean
// one retry and no attempt after the success.
TEST(WaitForServer, SucceedsOnceTheInfoReads) {
  testing::TempRoots roots;
  StubServer stub(json{
      {"routes", json::array({{{"path", "/api/0/info"},
                               {"answers", json::array({
                                               {{"hang", false}, {"body", "x"}, {"truncate", 0}},
                                               {{"body", test::kInfoBody}},
                                           })}}})}});
  ASSERT_TRUE(stub.started());
  RestClient client = client_on(stub.port());
  auto waited = client.wait_for_server();
  EXPECT_TRUE(waited) << waited.error().text();
  EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
}  // namespace qx::client

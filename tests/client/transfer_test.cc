/*
 * Tests the steps an HTTP request passes through: judging a header value, building the header
 * lists, performing the transfer and sorting the status into response or error. No server runs
 * here, as the one transfer goes to a port where nothing listens. The tests share only libcurl's
 * global state, and each builds its own values.
 */
#include "client/transfer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/loopback.h"
#include "tests/support/spawn.h"

namespace qx::client {
namespace {

// libcurl's global state, set up before any test thread starts.
const CurlGlobal curl_global;

TEST(Transfer, HeaderValuesAllowTabsAndHighBytesOnly) {
  EXPECT_TRUE(valid_header_value(""));
  EXPECT_TRUE(valid_header_value("key\twith tab ~"));
  EXPECT_TRUE(valid_header_value("cl\xc3\xa9"));
  EXPECT_FALSE(valid_header_value("line\nfeed"));
  EXPECT_FALSE(valid_header_value("cr\r"));
  // The explicit length keeps the NUL in the string; without it the constructor would stop there
  // and the text tested would be plain "nul".
  EXPECT_FALSE(valid_header_value(std::string("nul\0", 4)));
  EXPECT_FALSE(valid_header_value("del\x7f"));
}

TEST(Transfer, ApiHeadersCarryTheKeyOnlyWhenGiven) {
  // Joins a list into one string, so a single comparison fixes the headers, their order and their
  // number.
  auto lines = [](const HeaderList& list) {
    std::string out;
    for (auto* node = list.get(); node != nullptr; node = node->next) {
      out += node->data;
      out += '|';
    }
    return out;
  };
  auto keyed = ApiHeaders::create("s3cret");
  ASSERT_TRUE(keyed);
  // A name with nothing after the colon tells libcurl to leave that header out, so no "Expect:
  // 100-continue" is sent.
  EXPECT_EQ(lines(keyed->plain), "Expect:|Authorization: Bearer s3cret|");
  EXPECT_EQ(lines(keyed->json),
            "Expect:|Authorization: Bearer s3cret|Content-Type: application/json|");
  auto bare = ApiHeaders::create(std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(lines(bare->plain), "Expect:|");
  EXPECT_FALSE(ApiHeaders::create("bad\nkey"));
  EXPECT_TRUE(ApiHeaders::create("cl\xc3\xa9"));
}

TEST(Transfer, RefusedConnectionIsAConnectError) {
  const uint16_t port = testing::free_port();
  ASSERT_NE(port, 0);
  HandlePool pool;
  HttpRequest request;
  request.url = testing::loopback_url(port, "/api/0/info");
  auto response = pool.perform(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, RequestErrorKind::kRequest);
  EXPECT_TRUE(response.error().is_connect());
  EXPECT_FALSE(response.error().is_timeout());
  EXPECT_EQ(response.error().url, request.url);
  EXPECT_FALSE(response.error().cause.empty());
}

TEST(Transfer, StatusFrom400To599IsAnError) {
  // The values stand on both sides of each edge: 399 passes and 400 fails, 599 fails and 600
  // passes.
  for (int status : {200, 204, 304, 399, 400, 404, 499, 500, 599, 600}) {
    HttpResponse r;
    r.status = status;
    r.body = "{\"message\":\"x\"}";
    auto checked = check_status(r, "http://h/");
    EXPECT_EQ(checked.has_value(), status < 400 || status > 599) << status;
    if (!checked) {
      EXPECT_EQ(checked.error().status_code(), status);
    }
  }
}

}  // namespace
}  // namespace qx::client

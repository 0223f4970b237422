/*
 * Pins down the exact text the client puts into request URLs: path segments, query pairs, time and
 * pulse time parameters, and the base address. Most checks are tables of input and expected
 * output, compared character by character.
 */
#include "client/api_url.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "models/time_text.h"

namespace qx::client {
namespace {

// A slash, question mark or hash inside an id must not split the path or end it. The percent sign
// is escaped too, so "%2e" becomes "%252e" and stays literal text. Dots are escaped only when one
// or two make up the whole segment.
TEST(ApiUrl, EverySegmentStaysOneSegment) {
  const struct {
    std::string segment;
    std::string written;
  } cases[] = {
      {"plain-id_1.x~", "/plain-id_1.x~"},
      {"a/b", "/a%2Fb"},
      {"?", "/%3F"},
      {"#", "/%23"},
      {"%", "/%25"},
      {"%2e", "/%252e"},
      {"\\", "/%5C"},
      {".", "/%2E"},
      {"..", "/%2E%2E"},
      {"...", "/..."},
      {"a b\t", "/a%20b%09"},
      {"caf\xc3\xa9", "/caf%C3%A9"},
      {"<{`\"}>", "/%3C%7B%60%22%7D%3E"},
      {"a:b@c;d=e&f+g!$'()*,[]", "/a:b@c;d=e&f+g!$'()*,[]"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    std::string url;
    append_segment(url, c.segment);
    EXPECT_EQ(url, c.written) << c.segment;
  }
}

// The first pair opens the query with a question mark, the next joins with an ampersand. A space
// becomes "+", so a real plus must become "%2B". Unlike in a segment, "~" is escaped here.
TEST(ApiUrl, QueryPairsAreFormEncoded) {
  std::string url = "http://h/x";
  append_query_pair(url, "start", "2024-05-01T08:00:00.250+00:00");
  append_query_pair(url, "q", "a b&c=d/\xc3\xa9*-._~");
  EXPECT_EQ(url,
            "http://h/x?start=2024-05-01T08%3A00%3A00.250%2B00%3A00&q=a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

TEST(ApiUrl, TimesAndPulseTimes) {
  const struct {
    std::string in;
    std::string out;
  } times[] = {
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00+00:00"},
      {"2024-05-01T08:00:00.25Z", "2024-05-01T08:00:00.250+00:00"},
      {"2024-05-01T10:00:00.000001+02:00", "2024-05-01T08:00:00.000001+00:00"},
      {"2024-05-01T08:00:00.123456789Z", "2024-05-01T08:00:00.123456789+00:00"},
  };
  // Offsets are converted to UTC, so 10:00+02:00 is written as 08:00+00:00. Fractions take three,
  // six or nine digits, and none when zero.
  for (const auto& t : times) {
    auto instant = models::parse_time_rfc3339(t.in);
    ASSERT_TRUE(instant) << t.in;
    EXPECT_EQ(time_param(*instant), t.out);
  }
  EXPECT_EQ(pulsetime_param(60.0), "60");
  EXPECT_EQ(pulsetime_param(0.5), "0.5");
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(pulsetime_param(1e21), "1000000000000000000000");
  EXPECT_EQ(pulsetime_param(std::nan("")), "NaN");
  EXPECT_EQ(pulsetime_param(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(pulsetime_param(-std::numeric_limits<double>::infinity()), "-inf");
  // The sum isn't exactly 0.3, and the text must keep the digits that tell the two apart.
  EXPECT_EQ(pulsetime_param(0.1 + 0.2), "0.30000000000000004");
}

// Accepted hosts come back in lower case, and port 80 is dropped as the default of http. Of the
// refused ones, "a@b" would turn a into user information and send requests to b, and a bare "::1"
// lacks its brackets.
TEST(ApiUrl, BaseUrlRefusesHostsThatWouldChangeWhereRequestsGo) {
  using transform::UrlError;
  const struct {
    std::string host;
    uint16_t port;
    std::string origin;  // empty: refused
    UrlError error = UrlError::kInvalidHost;
  } cases[] = {
      {"127.0.0.1", 5600, "http://127.0.0.1:5600"},
      {"LocalHost", 5600, "http://localhost:5600"},
      {"[::1]", 5600, "http://[::1]:5600"},
      {"Example.COM", 80, "http://example.com"},
      {"", 5600, "", UrlError::kHostMissing},
      {"a/b", 5600, ""},
      {"myhost/x", 5600, ""},
      {"a@b", 5600, ""},
      {"a?b", 5600, ""},
      {"a#b", 5600, ""},
      {"a:1", 5600, ""},
      {"::1", 5600, ""},
  };
  for (const auto& c : cases) {
    auto url = parse_base_url("http", c.host, c.port);
    // The assertions leave the test at once, so neither branch reads an error or a value that
    // isn't there.
    if (c.origin.empty()) {
      ASSERT_FALSE(url) << c.host;
      EXPECT_EQ(url.error(), c.error) << c.host;
    } else {
      ASSERT_TRUE(url) << c.host;
      EXPECT_EQ(origin(*url), c.origin);
      EXPECT_EQ(url->path, "/");
    }
  }
  EXPECT_EQ(url_error_text(UrlError::kHostMissing), "empty host");
}

}  // namespace
}  // namespace qx::client

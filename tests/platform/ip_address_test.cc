/*
 * Parses address literals and compares their text with the standard short form, then checks that
 * host names, ports, brackets, zones and malformed numbers are refused.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>

namespace qx::platform {
namespace {

TEST(IpAddress, LiteralsAndTheirStandardText) {
  // A run of zero groups shrinks to "::", but the single zero group in 2001:db8:0:1:1:1:1:1 stays
  // written out.
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (auto [text, standard] : good) {
    auto a = IpAddress::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), standard) << text;
  }
  for (const char* bad : {"localhost", "", "127.0.0.1:80", "[::1]", "fe80::1%eth0", "1.2.3",
                          "01.2.3.4", " ::1", "256.1.1.1"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace qx::platform

// A table of requests against a live server with the status and body each must get: the
// body exactly, or, with `prefix`, its beginning.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/endpoints/live_server.h"

namespace qx::testing {

struct RouteCase {
  std::string method;
  std::string target;
  std::string body;
  long status;
  std::string expect;
  bool prefix = false;
  std::string content_type = "application/json";
};

inline void run_cases(HttpClient& http, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 200) + " " + c.body.substr(0, 200));
    std::string type = c.method == "POST" ? c.content_type : "";
    HttpReply r = http.request(c.method, c.target, c.body, type);
    EXPECT_EQ(r.status, c.status);
    if (c.prefix) {
      EXPECT_EQ(r.body.substr(0, c.expect.size()), c.expect) << r.body;
    } else {
      EXPECT_EQ(r.body, c.expect);
    }
  }
}

inline std::string message(const std::string& text) { return "{\"message\":\"" + text + "\"}"; }

}  // namespace qx::testing

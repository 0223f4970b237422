// One HTTP exchange through the curl program, as another program of the computer makes it:
// the status, the answer's headers and its body.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qx::notify::testing {

struct CurlAnswer {
  std::string status;  // "000" when nothing answered
  std::string headers;
  std::string body;
};

// curl with `args` (quoted for the shell by the caller) on http://127.0.0.1:{port}{target}.
inline CurlAnswer curl_call(uint16_t port, const std::string& target, const std::string& args) {
  qx::testing::TempDir dir;
  const auto headers = dir / "headers";
  const auto body = dir / "body";
  const std::string command = "curl -s -m 10 --noproxy '*' -D '" + headers.string() + "' -o '" +
                              body.string() + "' -w '%{http_code}' " + args + " '" +
                              qx::testing::loopback_url(port, target) + "'";
  CurlAnswer answer;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p) != nullptr) answer.status += buf;
    pclose(p);
  }
  answer.headers = qx::testing::read_file(headers);
  answer.body = qx::testing::read_file(body);
  return answer;
}

// A JSON POST of `body` to /notify with extra curl arguments; the status.
inline std::string post_notify(uint16_t port, const std::string& body,
                               const std::string& extra = "") {
  return curl_call(port, "/notify",
                   extra + " -H 'Content-Type: application/json' --data-raw '" + body + "'")
      .status;
}

// A JSON POST of `body` to `target` (through a file, so that any text passes the shell); the
// status.
inline std::string post_json(uint16_t port, const std::string& target, const nlohmann::json& body) {
  qx::testing::TempDir dir;
  std::ofstream(dir / "body.json") << body.dump();
  return curl_call(port, target,
                   "-H 'Content-Type: application/json' --data-binary '@" +
                       (dir / "body.json").string() + "'")
      .status;
}

}  // namespace qx::notify::testing

// Settings of the HTTP application and its server: where it listens, the body-size limits by
// media type, the keep-alive and shut-down times. A value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/body.h"

namespace qx::server::http {

// Body-size limits by name: "json", "data-form", "form", "file", "string", "bytes", "msgpack".
struct Limits {
  std::map<std::string, uint64_t, std::less<>> by_name = {
      {"bytes", 8 * 1024},  {"data-form", 2 * 1024 * 1024}, {"file", 1024 * 1024},
      {"form", 32 * 1024},  {"json", 1024 * 1024},          {"msgpack", 1024 * 1024},
      {"string", 8 * 1024},
  };
  // The limit a body of this Content-Type (the header value; empty when none) is read under.
  uint64_t for_content_type(std::string_view content_type) const;
};

struct Settings {
  std::string address = "127.0.0.1";  // an IP address literal
  uint16_t port = 8000;
  Limits limits;
  // Bodies larger than this are read into a temporary file.
  uint64_t spool_threshold = kDefaultSpoolThreshold;
  std::chrono::milliseconds keep_alive{5000};  // idle time of a kept connection
  std::chrono::milliseconds grace{2000};       // for requests under way at shut-down
  std::chrono::milliseconds mercy{3000};       // after connections were told to close
  unsigned io_threads = 0;                     // 0: one per core, at most 16
  unsigned handler_threads = 16;               // spare I/O threads for slow handlers
  bool log_debug = false;                      // framework records below warnings
  // Added to every response that does not carry a header of that name already.
  std::vector<std::pair<std::string, std::string>> default_headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Permissions-Policy", "interest-cohort=()"},
  };
};

}  // namespace qx::server::http

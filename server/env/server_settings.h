// ServerSettings: the whole configuration of the HTTP server, made from the final QXConfig
// (command-line overrides applied). No file or environment variable of the HTTP layer adds to
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ip_address.h"
#include "platform/result.h"
#include "server/env/config.h"

namespace qx::server::env {

// The HTTP layer's own log level: everything in testing mode, else errors and warnings only.
enum class FrameworkLogLevel { kDebug, kCritical };

// Body-size limits in bytes, by the kind of body.
struct BodyLimits {
  uint64_t json = 1'000'000'000;       // JSON bodies
  uint64_t data_form = 1'000'000'000;  // multipart form bodies
  uint64_t form = 32 * 1024;           // URL-encoded form bodies
  uint64_t file = 1024 * 1024;         // a file, as a form field or a whole body
  uint64_t string = 8 * 1024;          // plain-text bodies
  uint64_t bytes = 8 * 1024;           // raw byte bodies
  uint64_t msgpack = 1024 * 1024;      // MessagePack bodies
};

struct ServerSettings {
  bool debug_defaults = false;  // testing mode: the framework's debug defaults
  FrameworkLogLevel log_level = FrameworkLogLevel::kCritical;
  platform::IpAddress address;
  uint16_t port = 0;
  BodyLimits limits;
  bool tls = false;                        // plain HTTP only
  std::chrono::seconds keep_alive{5};      // idle connections
  std::chrono::seconds shutdown_grace{2};  // work in progress after Ctrl-C
  std::chrono::seconds shutdown_mercy{3};  // after the connections are told
  std::filesystem::path temp_dir;          // uploads' temporary files
  std::vector<std::pair<std::string, std::string>> default_headers;  // kept when already set
};

// The settings for `config`; fails with a message when its address is not an IP address literal.
Result<ServerSettings, std::string> server_settings(const QXConfig& config);

}  // namespace qx::server::env

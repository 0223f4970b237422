/*
 * Maps the program configuration to the HTTP layer's settings. Only the listen address can make it
 * fail, and fields not assigned here keep the defaults of ServerSettings.
 */
#include "server/env/server_settings.h"

#include <fmt/format.h>

#include <system_error>

#include "models/json/messages.h"

namespace qx::server::env {

Result<ServerSettings, std::string> server_settings(const QXConfig& config) {
  ServerSettings s;
  s.debug_defaults = config.testing;
  s.log_level = config.testing ? FrameworkLogLevel::kDebug : FrameworkLogLevel::kCritical;
  auto address = platform::IpAddress::parse(config.address);
  if (!address) {
    return Err(fmt::format("Invalid listen address {}: it must be an IPv4 or IPv6 address literal",
                           models::json::debug_quote(config.address)));
  }
  s.address = *address;
  s.port = config.port;
  std::error_code ec;
  // The error_code form reports an unusable temporary directory in ec instead of throwing, so the
  // start can go on with the fallback.
  s.temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) s.temp_dir = "/tmp";
  s.default_headers = {{"X-Content-Type-Options", "nosniff"},
                       {"X-Frame-Options", "SAMEORIGIN"},
                       {"Permissions-Policy", "interest-cohort=()"}};
  return s;
}

}  // namespace qx::server::env

// The two values the sync program takes from the local server's configuration file: its port
// and its API key (`auth.api_key`). The file is only read, never created. The key is a secret:
// no error text, log line or output of this program carries it or the file's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace qx::sync {

struct ServerEndpoint {
  uint16_t port = 5600;
  std::optional<std::string> api_key;
  friend bool operator==(const ServerEndpoint&, const ServerEndpoint&) = default;
};

// The server's file of the process profile: {Local}/{profile root}/qx-server-core/config.toml
// ("config-testing.toml" in the legacy testing layout); nothing without a Local data folder.
// Creates nothing.
std::optional<std::filesystem::path> server_config_path();

// Reads `config` (else server_config_path()). A missing file gives the default port (5666
// when testing, else 5600) and no key; a `port` that is not an integer 0..65535 gives the
// default port; an empty or non-string key gives none. Errors: "Could not get qx-server config
// path", the I/O error, "TOML parse error at line {} column {}: {reason}".
Result<ServerEndpoint, std::string> read_server_config(
    bool testing, const std::optional<std::filesystem::path>& config);

}  // namespace qx::sync

// QXConfig: the server's settings, one TOML file per profile ("config.toml", or
// "config-testing.toml" in the legacy testing layout, in the server's configuration folder).
// Every key is optional; a missing file is created once with every default line commented out,
// so the defaults stay built in. The file is read once at start-up and never written again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qx::server::env {

struct QXAuthConfig {
  std::optional<std::string> api_key;  // a secret: never logged, never in an error text

  friend bool operator==(const QXAuthConfig&, const QXAuthConfig&) = default;
};

// The per-key defaults; those of the port and testing mode follow the active profile
// (get_profile) at the time they are asked.
std::string default_address();  // "127.0.0.1"
uint16_t default_port();        // 5600, or 5666 under "testing"
bool default_testing();         // the active profile is "testing"
std::map<std::string, std::string> default_custom_static();

struct QXConfig {
  std::string address = default_address();
  uint16_t port = default_port();
  bool testing = default_testing();  // never read from the file
  std::vector<std::string> cors;
  std::vector<std::string> cors_regex;
  QXAuthConfig auth;
  std::map<std::string, std::string> custom_static = default_custom_static();  // name -> folder
  bool query_cache = true;
  uint64_t query_timeout_secs = 300;  // 0: no time budget

  friend bool operator==(const QXConfig&, const QXConfig&) = default;
};

// The configuration as TOML text: top-level keys in field order, then the tables [auth] and
// [custom_static], each after an empty line; testing and an absent api_key are not written.
std::string config_toml(const QXConfig& config);

// The text of a created file: "### DEFAULT SETTINGS ###", then every line of
// config_toml(QXConfig{}) behind a "#" (an empty line as a lone "#"), LF line ends.
std::string default_config_file_text();

// Reads a configuration text: a syntax error, a value of the wrong kind or out of range gives a
// description naming the key or the line and column, never a value of the file. Unknown keys
// are skipped; testing comes from the active profile.
Result<QXConfig, std::string> parse_config(std::string_view text);

// The file `load_config` reads: `config_path` when given, else in resolve_config_dir() (which
// creates the folder and may migrate it first). Nothing when that folder cannot be determined.
std::optional<std::filesystem::path> config_file_path(
    std::string_view profile, const std::optional<std::filesystem::path>& config_path);

struct ConfigError {
  std::string message;  // "Failed to parse config file: ..." and the like
};

// Records the profile (set_profile), finds the file, creates the default file when no regular
// file is there (create-only: a file that appeared meanwhile is kept and read), and reads it.
Result<QXConfig, ConfigError> load_config(std::string_view profile,
                                          const std::optional<std::filesystem::path>& config_path);

}  // namespace qx::server::env

// AppConfig: the settings the HTTP application is assembled from (listen address and port,
// profile flag, API key, CORS origins and patterns, custom static folders, query settings).
// A value type filled by the entry from the configuration file and the command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx::server {

struct AppConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 5600;
  bool testing = false;
  std::optional<std::string> api_key;  // `api_key` of the `auth` table, as read
  std::vector<std::string> cors;
  std::vector<std::string> cors_regex;
  std::map<std::string, std::string> custom_static;  // name to folder
  bool query_cache = true;
  uint64_t query_timeout_secs = 300;
};

}  // namespace qx::server

/*
 * Formats the version text from its constant and asks the platform for the host name, replacing
 * unusable text.
 */
#include "server/env/identity.h"

#include <fmt/format.h>

#include "models/json/utf8.h"
#include "platform/known_folders.h"

namespace qx::server::env {

std::string get_version() { return fmt::format("v{} (core)", kProgramVersion); }

std::string get_hostname() {
  std::string name = platform::host_name();
  return models::json::is_valid_utf8(name) ? name : "unknown";
}

}  // namespace qx::server::env

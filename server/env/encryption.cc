/*
 * Turns the presence of one environment variable into a fixed refusal text; nothing is stopped
 * here, so the caller must act on a returned value.
 */
#include "server/env/encryption.h"

#include <cstdlib>

#include "models/json/utf8.h"

namespace qx::server::env {

std::optional<std::string> encrypted_store_refusal() {
  const char* value = std::getenv("QX_DB_PASSWORD");
  // The null test comes first because getenv gives a null pointer for an unset variable.
  if (value == nullptr || !models::json::is_valid_utf8(value)) return std::nullopt;
  return "QX_DB_PASSWORD is set, but this build of qx-server has no support for an encrypted "
         "database. The server refuses to start with an unencrypted database when encryption was "
         "asked for. Use a build with encryption support, or unset QX_DB_PASSWORD to use the "
         "unencrypted database.";
}

}  // namespace qx::server::env

/*
 * Finds and reads the local server's TOML configuration to learn its port and API key.
 * read_server_config starts from the defaults and replaces a value only when the file holds a
 * usable one, so a missing file or a value of the wrong type is not an error. A failed read and a
 * TOML syntax error are returned, the latter with its quoted fragments taken out by
 * reason_without_text.
 */
#include "sync/server_config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "module_dirs/module_dirs.h"
#include "platform/atomic_file.h"
#include "program/profile.h"
#include "program/toml_text.h"
#include "sync/paths.h"

namespace qx::sync {

using namespace std::string_literals;

namespace fs = std::filesystem;

namespace {

// The parser's reason with every quoted fragment of the file blanked ("saw '…'"), since the
// fragment may be part of the key.
std::string reason_without_text(std::string_view description) {
  std::string out;
  bool quoted = false;
  for (char c : description) {
    if (c == '\'' || c == '"' || c == '`') {
      if (!quoted) out += c;
      if (quoted) out += "\u2026"s + c;
      quoted = !quoted;
      continue;
    }
    if (!quoted) out += c;
  }
  // A fragment with no closing mark was dropped too and still gets its ellipsis.
  if (quoted) out += "\u2026";
  return out;
}

}  // namespace

std::optional<fs::path> server_config_path() {
  const std::string profile = program::get_profile();
  auto folder = module_dirs::module_dir_path(profile, program::kServerModule);
  if (!folder) return std::nullopt;
  return *folder /
         (program::uses_legacy_testing_names(profile) ? "config-testing.toml" : "config.toml");
}

Result<ServerEndpoint, std::string> read_server_config(bool testing,
                                                       const std::optional<fs::path>& config) {
  // A path given by the caller wins, and the profile's folder is then not looked up.
  std::optional<fs::path> path = config ? config : server_config_path();
  if (!path) return Err(std::string("Could not get qx-server config path"));
  ServerEndpoint out;
  out.port = testing ? 5666 : 5600;
  if (!metadata_readable(*path)) return out;
  auto text = platform::read_file(*path);
  if (!text) return Err(text.error().message);
  auto doc = program::parse_toml(*text);
  if (!doc) {
    // The position and the reason only: the file holds the key.
    const auto& at = doc.error().where.begin;
    return Err(fmt::format("TOML parse error at line {} column {}: {}", at.line, at.column,
                           reason_without_text(doc.error().description)));
  }
  // value_exact does not convert, so the string "5600" leaves the default. The range is checked
  // before the cast, since 65536 would wrap to 0.
  if (auto port = (*doc)["port"].value_exact<int64_t>(); port && *port >= 0 && *port <= 65535) {
    out.port = static_cast<uint16_t>(*port);
  }
  if (const auto* auth = (*doc)["auth"].as_table()) {
    if (auto key = (*auth)["api_key"].value_exact<std::string>(); key && !key->empty()) {
      out.api_key = std::move(*key);
    }
  }
  return out;
}

}  // namespace qx::sync

/*
 * Locates, creates and reads the server's configuration file, and renders settings as TOML text.
 * load_config drives the sequence: it records the profile, asks config_file_path for the location,
 * writes default_config_file_text when no regular file is there, then reads the text and passes it
 * to parse_config. The profile must be recorded first, because the default port and testing mode
 * are taken from it whenever a QXConfig is constructed. Each failing step returns a ConfigError
 * whose message starts with the step that failed.
 */
#include "server/env/config.h"

#include <fmt/format.h>

#include <system_error>

#include "models/json/messages.h"
#include "models/json/utf8.h"
#include "module_dirs/module_dirs.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "program/profile.h"

namespace qx::server::env {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kConfigTarget = "qx_server::config";

// A TOML basic string.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Compared as unsigned, since with a signed char the bytes of a multi-byte UTF-8 character
    // would be negative and count as control characters below 0x20.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string toml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes before every item but the first, so an empty list gives "[]" and two items
  // give ["a", "b"].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + toml_string(items[i]);
  return out + "]";
}

ConfigError failure(std::string_view what, std::string_view detail) {
  return ConfigError{fmt::format("{}: {}", what, detail)};
}

}  // namespace

std::string default_address() { return "127.0.0.1"; }
uint16_t default_port() { return default_testing() ? 5666 : 5600; }
bool default_testing() { return program::get_profile() == program::kTestingProfile; }
std::map<std::string, std::string> default_custom_static() { return {}; }

// The plain keys must come before the first table header: in TOML, a key after "[auth]" would
// belong to that table.
std::string config_toml(const QXConfig& c) {
  std::string out;
  out += "address = " + toml_string(c.address) + "\n";
  out += fmt::format("port = {}\n", c.port);
  out += "cors = " + toml_list(c.cors) + "\n";
  out += "cors_regex = " + toml_list(c.cors_regex) + "\n";
  out += fmt::format("query_cache = {}\n", c.query_cache);
  out += fmt::format("query_timeout_secs = {}\n", c.query_timeout_secs);
  out += "\n[auth]\n";
  // Written in clear text, so the result for a configuration with a key is as secret as the key.
  // TOML has no null, hence an absent key is left out.
  if (c.auth.api_key) out += "api_key = " + toml_string(*c.auth.api_key) + "\n";
  out += "\n[custom_static]\n";
  for (const auto& [name, folder] : c.custom_static) {
    // The name is quoted because a bare TOML key takes only letters, digits, '_' and '-'; an
    // unquoted "my.app" would be read as a nested table.
    out += toml_string(name) + " = " + toml_string(folder) + "\n";
  }
  return out;
}

std::string default_config_file_text() {
  // The defaults follow the active profile, so a file created under "testing" shows "#port =
  // 5666".
  std::string toml = config_toml(QXConfig{});
  std::string out = "### DEFAULT SETTINGS ###\n";
  size_t start = 0;
  while (start < toml.size()) {
    size_t end = toml.find('\n', start);
    // Covers a last line without a line feed. When the text ends in one, start reaches toml.size()
    // and no extra "#" is added.
    if (end == std::string::npos) end = toml.size();
    std::string_view line(toml.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "#";
    out += line;
    out += "\n";
    start = end + 1;
  }
  return out;
}

std::optional<fs::path> config_file_path(std::string_view profile,
                                         const std::optional<fs::path>& config_path) {
  // A given path is returned before resolve_config_dir is called, so the default folder is neither
  // created nor migrated.
  if (config_path) return *config_path;
  auto dir = module_dirs::resolve_config_dir();
  if (!dir) return std::nullopt;
  return *dir /
         (program::uses_legacy_testing_names(profile) ? "config-testing.toml" : "config.toml");
}

Result<QXConfig, ConfigError> load_config(std::string_view profile,
                                          const std::optional<fs::path>& config_path) {
  program::set_profile(profile);
  auto path = config_file_path(profile, config_path);
  if (!path) {
    return Err(ConfigError{"Unable to get the configuration folder (no local data folder)"});
  }
  std::string quoted = models::json::debug_quote(path->string());
  std::error_code ec;
  // A bare file name such as "my.toml" has no parent and lies in the working directory, so there
  // is no folder to create.
  if (path->has_parent_path()) {
    if (auto made = platform::create_private_directories(path->parent_path()); !made) {
      return Err(failure("Unable to create config dir", made.error().message()));
    }
  }
  // With `ec` this does not throw; a failed lookup counts as no regular file and leads to the
  // creation attempt, whose error is then reported.
  if (!fs::is_regular_file(*path, ec)) {
    log::debug(kConfigTarget, "Writing default commented out config at {}", quoted);
    auto created = platform::create_file_atomic(*path, default_config_file_text());
    // A file that another start created meanwhile is kept and read like the user's own.
    if (!created && !fs::is_regular_file(*path, ec)) {
      const std::string& why = created.error().message;
      switch (created.error().step) {
        case platform::FileError::Step::kWrite:
          return Err(failure("Failed to write config to file", why));
        case platform::FileError::Step::kFlush:
          return Err(failure("Unable to sync config file", why));
        default:
          return Err(failure("Unable to create config file", why));
      }
    }
  }
  log::debug(kConfigTarget, "Reading config at {}", quoted);
  // A file just created is read back and parsed like an existing one; as all its lines are
  // comments, it yields the built-in defaults.
  auto text = platform::read_file(*path);
  if (!text) {
    const std::string& why = text.error().message;
    if (text.error().step == platform::FileError::Step::kOpen) {
      return Err(failure("Failed to open config file for reading", why));
    }
    return Err(failure("Failed to read config as a string", why));
  }
  // Checked before parsing, so that bad bytes are reported as a read failure and not as a syntax
  // error.
  if (!models::json::is_valid_utf8(*text)) {
    return Err(failure("Failed to read config as a string", "stream did not contain valid UTF-8"));
  }
  auto config = parse_config(*text);
  if (!config) return Err(failure("Failed to parse config file", config.error()));
  return std::move(*config);
}

}  // namespace qx::server::env

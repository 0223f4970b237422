/*
 * Turns the notifier's TOML file into a NotificationConfig, and writes that file with the defaults
 * when it is missing. load_config_file looks at the path first: an existing file goes through
 * read_existing, which checks the bytes, parses them and converts the TOML tree to a generic Json
 * value. That value then passes through the same record reader that serves the server setting, so
 * both sources obey the same field rules. Every failure comes back as one line of text that names
 * the path.
 */
#include "notify/config.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <system_error>

#include "models/json/utf8.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "program/toml_text.h"

namespace qx::notify {
namespace {

using models::Json;

constexpr std::string_view kConfigTarget = "qx_notify::config";

// The defaults exist twice, here as text and in default_config() as a record. A first run writes
// this text but returns the record without parsing it, so a change to one needs the same change in
// the other, or the settings would shift at the second start.
constexpr std::string_view kDefaultText =
    "enabled = false\n"
    "hourly_checkins = true\n"
    "new_day_greetings = true\n"
    "server_monitoring = true\n"
    "productivity_score = true\n"
    "http_port = 0\n"
    "\n"
    "[[alerts]]\n"
    "category = \"All\"\n"
    "label = \"All\"\n"
    "thresholds_minutes = [\n"
    "    60,\n"
    "    120,\n"
    "    240,\n"
    "    360,\n"
    "    480,\n"
    "]\n"
    "positive = false\n"
    "\n"
    "[[alerts]]\n"
    "category = \"Media > Social Media\"\n"
    "label = \"\U0001F426 Social Media\"\n"
    "thresholds_minutes = [\n"
    "    15,\n"
    "    30,\n"
    "    60,\n"
    "]\n"
    "positive = false\n"
    "\n"
    "[[alerts]]\n"
    "category = \"Media\"\n"
    "label = \"\U0001F4FA Media\"\n"
    "thresholds_minutes = [\n"
    "    30,\n"
    "    60,\n"
    "    120,\n"
    "    240,\n"
    "]\n"
    "positive = false\n"
    "\n"
    "[[alerts]]\n"
    "category = \"Work\"\n"
    "label = \"\U0001F4BC Work\"\n"
    "thresholds_minutes = [\n"
    "    15,\n"
    "    30,\n"
    "    60,\n"
    "    120,\n"
    "    240,\n"
    "]\n"
    "positive = true\n";

// A TOML value as a generic value: integers by sign in the unsigned or signed kind, date and
// time values as an empty binary value (which no field of the records accepts).
Json to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Json out = Json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = to_json(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Json out = Json::array();
    for (const auto& value : *array) out.push_back(to_json(value));
    return out;
  }
  if (const auto* s = node.as_string()) return Json(s->get());
  if (const auto* i = node.as_integer()) {
    int64_t n = i->get();
    // The kind matters to the record reader, which compares unsigned values with the upper bound
    // and signed ones with the lower bound only. An http_port of 70000 kept as signed would pass
    // and be cut to 4464.
    return n >= 0 ? Json(static_cast<uint64_t>(n)) : Json(n);
  }
  if (const auto* f = node.as_floating_point()) return Json(f->get());
  if (const auto* b = node.as_boolean()) return Json(b->get());
  return Json::binary({});
}

// Step 6 on: read, check, parse and read the record.
Result<NotificationConfig, std::string> read_existing(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    return Err(
        fmt::format("Failed to read config file {}: {}", path.string(), text.error().message));
  }
  std::string_view content = *text;
  // Checked before parsing, so that a wrong encoding is reported as a read failure and not as a
  // TOML syntax error.
  if (!models::json::is_valid_utf8(content)) {
    return Err(fmt::format("Failed to read config file {}: stream did not contain valid UTF-8",
                           path.string()));
  }
  auto config = detail::read_config_toml(content);
  if (!config) {
    return Err(fmt::format("Failed to parse config file {}: {}", path.string(), config.error()));
  }
  log::info(kConfigTarget, "Loaded configuration from {}", path.string());
  return config;
}

}  // namespace

namespace detail {

Result<NotificationConfig, std::string> read_config_toml(std::string_view text) {
  // A text shorter than three bytes is no problem, since substr then returns what there is and the
  // comparison fails.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto table = program::parse_toml(text);
  if (!table) {
    const auto& at = table.error().where.begin;
    return Err(
        fmt::format("{} at line {} column {}", table.error().description, at.line, at.column));
  }
  // With true, surplus values in a positional record are dropped; config_from_json passes false
  // and refuses them.
  return read_config(to_json(*table), true);
}

}  // namespace detail

NotificationConfig default_config() {
  NotificationConfig c;
  // Only the alerts need filling in, because the other members already start at their defaults in
  // the struct.
  c.alerts = {
      {"All", "All", {60, 120, 240, 360, 480}, false},
      {"Media > Social Media", "\U0001F426 Social Media", {15, 30, 60}, false},
      {"Media", "\U0001F4FA Media", {30, 60, 120, 240}, false},
      {"Work", "\U0001F4BC Work", {15, 30, 60, 120, 240}, true},
  };
  return c;
}

std::string_view default_config_text() { return kDefaultText; }

std::filesystem::path config_file_path(const std::optional<std::filesystem::path>& config) {
  if (config) return *config;
  auto base = platform::roaming_data_dir().value_or(".");
  return base / "quorvix" / "qx-notify" / "config.toml";
}

Result<NotificationConfig, std::string> load_config_file(const std::filesystem::path& path) {
  struct stat st;
  // stat follows links, so a link to a missing target also ends in ENOENT and takes the creation
  // path below.
  if (::stat(path.c_str(), &st) == 0) return read_existing(path);
  // Saved at once, because later library calls may overwrite errno.
  int err = errno;
  // Only a missing file gets the default; anything else must not lead to overwriting it.
  if (err != ENOENT) {
    return Err(fmt::format("Failed to read config file {}: {}", path.string(), strerror(err)));
  }
  log::info(kConfigTarget, "Config file not found at {}, creating default configuration",
            path.string());
  // A bare file name such as "config.toml" has an empty parent, and then there is no directory to
  // create.
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = platform::create_private_directories(parent); !made) {
      return Err(fmt::format("Failed to create config directory {}: {}", parent.string(),
                             made.error().message()));
    }
  }
  if (auto written = platform::create_file_atomic(path, kDefaultText); !written) {
    // A file that appeared meanwhile is the user's: read it rather than replace it.
    if (::lstat(path.c_str(), &st) == 0) return read_existing(path);
    return Err(
        fmt::format("Failed to write config file {}: {}", path.string(), written.error().message));
  }
  log::info(kConfigTarget, "Default configuration saved to {}", path.string());
  // The file just written is not read back.
  return default_config();
}

}  // namespace qx::notify

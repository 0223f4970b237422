// The notifier's configuration: the record with its alerts and built-in defaults, the local
// file "config.toml" (read once at start, written with every default on first run), and the
// JSON forms of the server settings "qx-notify" and "classes". Value types; the functions are
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_value.h"
#include "notify/client/queries.h"
#include "platform/result.h"

namespace qx::notify {

using client::CategorySpec;

struct AlertConfig {
  std::string category;  // a category path joined by " > ", or "All"
  std::optional<std::string> label;
  std::vector<uint64_t> thresholds_minutes;
  bool positive = false;  // a goal; false: a limit
  friend bool operator==(const AlertConfig&, const AlertConfig&) = default;
};

struct NotificationConfig {
  bool enabled = false;
  std::vector<AlertConfig> alerts;
  bool hourly_checkins = true;
  bool new_day_greetings = true;
  bool server_monitoring = true;
  bool productivity_score = true;
  uint16_t http_port = 0;  // 0: no local notify endpoint
  friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;
};

// One entry of the server setting "classes".
struct ClassSetting {
  std::optional<int32_t> id;
  std::vector<std::string> name;
  CategorySpec rule;
  std::optional<models::Json> data;
};

// The largest threshold whose minutes, as seconds, stay within the span range.
inline constexpr uint64_t kMaxThresholdMinutes = INT64_MAX / 60;

NotificationConfig default_config();

// The text written as the default file: every default spelled out, in a fixed layout.
std::string_view default_config_text();

// The given --config path unchanged; else $XDG_CONFIG_HOME/quorvix/qx-notify/config.toml
// (the working folder in place of the configuration folder when there is none).
std::filesystem::path config_file_path(const std::optional<std::filesystem::path>& config);

// Reads the file, or creates it with the defaults when it does not exist (create-only: a file
// that appears meanwhile is read instead). Errors: "Failed to create config directory {}: {}",
// "Failed to write config file {}: {}", "Failed to read config file {}: {}" (any metadata
// failure other than a missing file, unreadable bytes, not UTF-8), "Failed to parse config file
// {}: {}" (TOML syntax, or a value that does not fit the record).
Result<NotificationConfig, std::string> load_config_file(const std::filesystem::path& path);

// The record from the value of the server setting "qx-notify"; missing keys take the built-in
// defaults. The error is the reader's text ("missing field `category`", ...).
Result<NotificationConfig, std::string> config_from_json(const models::Json& value);

// The classes from the value of the server setting "classes" (an array of class objects).
Result<std::vector<ClassSetting>, std::string> classes_from_json(const models::Json& value);

namespace detail {
// Reads the record from a generic value (a TOML document converted, or JSON).
// `allow_extra_elements` says whether a positional form may hold more values than the record has
// keys.
Result<NotificationConfig, std::string> read_config(const models::Json& value,
                                                    bool allow_extra_elements);
// The record from TOML text (a leading byte-order mark skipped); the error is the TOML
// parser's message with its position, or the record reader's.
Result<NotificationConfig, std::string> read_config_toml(std::string_view text);
}  // namespace detail

}  // namespace qx::notify

// The TOML reader of QXConfig (toml++ stays inside this file).
#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>
#include <utility>

#include "program/toml_text.h"
#include "server/env/config.h"

namespace qx::server::env {
namespace {

// Copies the known keys of a parsed table into a QXConfig. The read functions return false after
// recording a failure in error_, and an empty error_ means success so far. Keys absent from the
// table leave their fields at the values the caller set.
class ConfigReader {
 public:
  bool failed() const { return !error_.empty(); }
  // Moves the text out, so failed() must be asked before this and not after.
  std::string take_error() { return std::move(error_); }

  void read_top(const toml::table& top, QXConfig& out) {
    for (auto&& [key, node] : top) {
      std::string_view k = key.str();
      if (k == "address") {
        read_string(node, k, out.address);
      } else if (k == "port") {
        // read_unsigned needs a 64-bit target. The limit of 65535 makes the narrowing below
        // lossless; 70000 is refused and out.port keeps its value.
        uint64_t port = 0;
        if (read_unsigned(node, k, std::numeric_limits<uint16_t>::max(), "u16", port)) {
          out.port = static_cast<uint16_t>(port);
        }
      } else if (k == "cors") {
        read_strings(node, k, out.cors);
      } else if (k == "cors_regex") {
        read_strings(node, k, out.cors_regex);
      } else if (k == "auth") {
        read_auth(node, out.auth);
      } else if (k == "custom_static") {
        read_custom_static(node, out.custom_static);
      } else if (k == "query_cache") {
        read_bool(node, k, out.query_cache);
      } else if (k == "query_timeout_secs") {
        // TOML integers are read as signed 64-bit, so this limit is never exceeded: only negative
        // numbers are refused, and the largest accepted value is 9223372036854775807.
        read_unsigned(node, k, std::numeric_limits<uint64_t>::max(), "u64", out.query_timeout_secs);
      }
      // Stopping here keeps a later key from overwriting the first error. toml++ iterates a table
      // in key order, so with both `port` and `address` wrong, `address` is reported even if it
      // stands lower in the file.
      if (failed()) return;
      // Any other key, "testing" among them, is skipped.
    }
  }

 private:
  // Returns false so that a reader can record the error and leave in one statement. The position
  // is that of the value, not of its key.
  bool fail(const toml::node& node, std::string_view key, std::string what) {
    const auto& at = node.source().begin;
    error_ = fmt::format("{} for key `{}` at line {} column {}", what, key, at.line, at.column);
    return false;
  }
  // Names the kind of the value and not its content, so a key of the wrong type does not show up
  // in the message.
  bool wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
    return fail(
        node, key,
        fmt::format("invalid type: {}, expected {}", program::toml_value_kind(node), expected));
  }

  bool read_string(const toml::node& node, std::string_view key, std::string& out) {
    const auto* s = node.as_string();
    if (s == nullptr) return wrong_type(node, key, "a string");
    out = s->get();
    return true;
  }
  bool read_bool(const toml::node& node, std::string_view key, bool& out) {
    const auto* b = node.as_boolean();
    if (b == nullptr) return wrong_type(node, key, "a boolean");
    out = b->get();
    return true;
  }
  bool read_unsigned(const toml::node& node, std::string_view key, uint64_t max,
                     std::string_view expected, uint64_t& out) {
    const auto* i = node.as_integer();
    if (i == nullptr) return wrong_type(node, key, expected);
    int64_t v = i->get();
    // The sign is tested first because the cast would wrap: -1 becomes 18446744073709551615, which
    // the "u64" limit would let through.
    if (v < 0 || static_cast<uint64_t>(v) > max) {
      return fail(node, key, fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    }
    out = static_cast<uint64_t>(v);
    return true;
  }
  bool read_strings(const toml::node& node, std::string_view key, std::vector<std::string>& out) {
    const auto* a = node.as_array();
    if (a == nullptr) return wrong_type(node, key, "a sequence");
    // A list in the file replaces what the field held and is not appended to it. The items are
    // then read in place, so a failure leaves a partial list, which parse_config discards with the
    // rest.
    out.clear();
    for (const auto& item : *a) {
      out.emplace_back();
      if (!read_string(item, key, out.back())) return false;
    }
    return true;
  }
  bool read_auth(const toml::node& node, QXAuthConfig& out) {
    const auto* t = node.as_table();
    if (t == nullptr) return wrong_type(node, "auth", "struct QXAuthConfig");
    // Unknown keys in this table are skipped, as at the top level.
    for (auto&& [key, value] : *t) {
      if (key.str() == "api_key") {
        out.api_key.emplace();
        if (!read_string(value, "auth.api_key", *out.api_key)) return false;
      }
    }
    return true;
  }
  bool read_custom_static(const toml::node& node, std::map<std::string, std::string>& out) {
    const auto* t = node.as_table();
    if (t == nullptr) return wrong_type(node, "custom_static", "a map");
    out.clear();
    for (auto&& [key, value] : *t) {
      std::string folder;
      // Each value must be a string. An unquoted `a.b = "/x"` makes `a` a nested table and is
      // refused here; the name has to be quoted, as config_toml writes it.
      if (!read_string(value, fmt::format("custom_static.{}", key.str()), folder)) return false;
      out[std::string(key.str())] = std::move(folder);
    }
    return true;
  }

  std::string error_;
};

}  // namespace

// Syntax errors come from the TOML parser and end the work before any key is looked at; errors in
// single values come from the ConfigReader.
Result<QXConfig, std::string> parse_config(std::string_view text) {
  auto top = program::parse_toml(text);
  if (!top) {
    const auto& at = top.error().where.begin;
    return Err(fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column,
                           top.error().description));
  }
  // Starts from the defaults of the profile active now, so set_profile has to come before this
  // call, as it does in load_config.
  QXConfig config;
  ConfigReader reader;
  reader.read_top(*top, config);
  // The half-filled config is dropped here; a caller gets either a complete configuration or an
  // error.
  if (reader.failed()) return Err(reader.take_error());
  config.testing = default_testing();
  return config;
}

}  // namespace qx::server::env

/*
 * Wraps toml++ so that syntax errors come back as values, and words a node's type for error
 * messages.
 */
#include "program/toml_text.h"

#include "models/json/messages.h"

namespace qx::program {

Result<toml::table, TomlSyntaxError> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The description is copied into a string because the exception that owns its text is gone
    // once the handler returns.
    return Err(TomlSyntaxError{std::string(e.description()), e.source()});
  }
}

std::string toml_value_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      // as_integer gives null for a node of another type; the case label rules that out here, as
      // it does for as_boolean below.
      return models::json::unexpected_signed(node.as_integer()->get());
    case toml::node_type::floating_point:
      return "floating point";
    case toml::node_type::boolean:
      return models::json::unexpected_bool(node.as_boolean()->get());
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "value";
  }
}

}  // namespace qx::program

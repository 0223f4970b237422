// The TOML side of the programs' configuration readers: a text parsed into its table without
// exceptions (toml++ reports syntax errors by throwing; the throw stays inside parse_toml), and
// texts about values for the readers' messages.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::program {

// A TOML syntax error: the parser's reason and the place where it found it.
struct TomlSyntaxError {
  std::string description;
  toml::source_region where;
};

// The document's top-level table, or its syntax error.
Result<toml::table, TomlSyntaxError> parse_toml(std::string_view text);

// What a value is, for a message ("invalid type: {}, expected …"): integers and booleans with
// their value, worded as the JSON readers word them; other values, strings among them, by kind
// only (a string may be the API key).
std::string toml_value_kind(const toml::node& node);

}  // namespace qx::program

// Texts about values of a TOML file, for the messages of the programs' configuration readers.
#pragma once

#include <toml++/toml.h>

#include <string>

namespace qx::program {

// What a value is, for a message ("invalid type: {}, expected …"): numbers and booleans with
// their value, strings without theirs (a string may be the API key).
std::string toml_value_kind(const toml::node& node);

}  // namespace qx::program

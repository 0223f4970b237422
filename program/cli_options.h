// The CLI11 pieces that the server's and the sync program's command-line parsers share: options
// that may be given once, value options shown with their value name in angle brackets, the help
// and version flags, and the ParseExit of a parse that ends in help, the version or a usage
// error.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

#include "program/parse_exit.h"

namespace qx::program {

// A value option that may be given once, shown as "{names} <{value_name}>".
template <class T>
CLI::Option* value_option(CLI::App& app, const char* names, const char* value_name, T& field,
                          const char* help) {
  CLI::Option* o = app.add_option(names, field, help);
  o->type_name(std::string("<") + value_name + ">");
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

// A flag that may be given once.
CLI::Option* flag(CLI::App& app, const char* name, bool& field, const char* help);

// "-V,--version" ("Print version"), answering "{program} {version}", and "-h,--help" ("Print
// help").
void help_and_version_flags(CLI::App& app, std::string_view program, std::string_view version);

// What the parser answers for a parse that threw: help and the version end with the parser's
// status, anything else is a usage error (kUsageExitStatus); the parser's texts for standard
// output and standard error.
ParseExit parse_exit(CLI::App& app, const CLI::ParseError& error);

}  // namespace qx::program

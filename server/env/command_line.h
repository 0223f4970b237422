// Opts: the server's command line (options only: no positional arguments, no subcommands).
// Parsed with CLI11; help and version end the process with status 0, a usage error with the
// parser's message on standard error and status 2.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "program/parse_exit.h"

namespace qx::server::env {

struct Opts {
  std::optional<std::string> profile;
  bool testing = false;
  bool verbose = false;
  std::optional<std::string> host;
  std::optional<std::string> port;  // any text; read as a port number by the start-up
  std::optional<std::string> dbpath;
  std::optional<std::filesystem::path> config;  // taken unchanged, not checked as UTF-8
  std::optional<std::string> webpath;
  std::optional<std::string> custom_static;
  std::optional<std::string> device_id;
  bool no_legacy_import = false;
  bool import_legacy = false;
  std::optional<std::string> legacy_dbpath;

  friend bool operator==(const Opts&, const Opts&) = default;
};

// Parses the arguments (args[0] the program's name).
std::variant<Opts, program::ParseExit> parse_command_line(const std::vector<std::string>& args);

// Parses the process's command line; prints and exits for help, version and usage errors.
Opts parse_command_line_or_exit(int argc, char** argv);

}  // namespace qx::server::env

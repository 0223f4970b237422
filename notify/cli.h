// The notifier's command line: the parsed form handed to `run`, and the parser that answers
// help, version and usage errors itself before anything is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qx::notify {

struct NotifyCommand {
  enum class Kind { kStart, kCheckin, kCheckinDetailed };
  Kind kind = Kind::kStart;
  bool testing = false;  // the subcommand's own --testing (checkin, checkin-detailed)
  friend bool operator==(const NotifyCommand&, const NotifyCommand&) = default;
};

struct Cli {
  bool verbose = false;
  std::optional<std::filesystem::path> config;
  bool testing = false;
  std::optional<uint16_t> port;
  bool output_only = false;
  std::optional<NotifyCommand> command;  // none: `run` starts the service
  friend bool operator==(const Cli&, const Cli&) = default;
};

// What the parser answered instead of a command line: help or the version line (status 0,
// text for standard output) or a usage error (status 2, text for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the arguments (without the program name).
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args);

// parse_command_line of main's arguments.
std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv);

}  // namespace qx::notify

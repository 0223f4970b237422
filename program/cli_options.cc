/*
 * Wraps CLI11 so that repeated flags are refused and a parse that threw becomes a status with two
 * texts, printing nothing itself.
 */
#include "program/cli_options.h"

#include <fmt/format.h>

#include <sstream>

namespace qx::program {

CLI::Option* flag(CLI::App& app, const char* name, bool& field, const char* help) {
  CLI::Option* o = app.add_flag(name, field, help);
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

void help_and_version_flags(CLI::App& app, std::string_view program, std::string_view version) {
  app.set_version_flag("-V,--version", fmt::format("{} {}", program, version), "Print version");
  app.set_help_flag("-h,--help", "Print help");
}

ParseExit parse_exit(CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream out, err;
  int status = app.exit(error, out, err);
  // CLI11 throws for help and version too, so the error's name tells them from real mistakes,
  // whose own CLI11 status is replaced by 2.
  bool done = error.get_name() == "CallForHelp" || error.get_name() == "CallForVersion" ||
              error.get_name() == "CallForAllHelp";
  return ParseExit{done ? status : kUsageExitStatus, out.str(), err.str()};
}

}  // namespace qx::program

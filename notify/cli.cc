/*
 * Turns the argument list into a Cli, or into a CliExit with the text and status to end with.
 * CLI11 writes the values into `cli` and into locals, which must outlive the parse; afterwards the
 * options and subcommands are asked whether they were given, and the optional members are filled
 * accordingly. The `help` subcommand is answered after a successful parse, whereas -h, --help, the
 * version flag and usage errors arrive as exceptions.
 */
#include "notify/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

namespace qx::notify {
namespace {

constexpr const char* kShortAbout = "Quorvix notification service";
constexpr const char* kLongAbout =
    "Quorvix notification service\n\nProvides desktop notifications for time tracking data from "
    "Quorvix.\nUse --output-only to print notifications to stdout instead of showing desktop "
    "notifications (useful for scripting or integration with other tools(qx-tauri)).";

// Every option may be given once.
CLI::Option* once(CLI::Option* option) {
  // A repeated option makes the parse throw, so the call ends with status 2 instead of one value
  // silently winning.
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args) {
  // -h asks for the short description, --help for the long one; the first of them decides.
  auto help = std::find_if(args.begin(), args.end(),
                           [](const std::string& a) { return a == "-h" || a == "--help"; });
  CLI::App app(help != args.end() && *help == "--help" ? kLongAbout : kShortAbout, "qx-notify");
  app.set_version_flag("-V,--version", "qx-notify 0.2.0");
  app.require_subcommand(0, 1);

  Cli cli;
  std::string config;
  uint16_t port = 0;
  once(app.add_flag("-v,--verbose", cli.verbose, "Verbose logging"));
  auto* config_opt =
      once(app.add_option("-c,--config", config, "Path to custom configuration file"));
  config_opt->type_name("CONFIG");
  once(app.add_flag("--testing", cli.testing, "Testing mode (port 5666)"));
  auto* port_opt = once(app.add_option("--port", port, "Port to connect to Quorvix server"));
  port_opt->type_name("PORT");
  once(app.add_flag("-o,--output-only", cli.output_only,
                    "Only print JSON to stdout, no desktop notifications"));

  auto* start = app.add_subcommand(
      "start",
      "Start the notification service (use --output-only to print notifications instead of "
      "showing them)");
  // Kept apart from `cli.testing`: "--testing checkin" sets the global flag, "checkin --testing"
  // sets this one.
  bool checkin_testing = false;
  auto* checkin = app.add_subcommand(
      "checkin",
      "Send a summary notification (use --output-only to print to stdout instead of showing "
      "notification)");
  once(checkin->add_flag("--testing", checkin_testing, "Testing mode"));
  bool detailed_testing = false;
  auto* detailed = app.add_subcommand(
      "checkin-detailed",
      "Send a detailed summary with all category levels (parent and leaf categories)");
  once(detailed->add_flag("--testing", detailed_testing, "Testing mode"));
  std::vector<std::string> help_topic;
  auto* help_cmd =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_cmd->add_option("command", help_topic);

  // CLI11 consumes a vector of arguments from its back, so they are handed over in reverse:
  // {"--port", "5600"} becomes {"5600", "--port"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  std::ostringstream out, err;
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // exit() writes help and version text to `out` with status 0 and other errors to `err`;
    // CLI11's various non-zero codes all become 2.
    int status = app.exit(e, out, err);
    return CliExit{status == 0 ? 0 : 2, out.str(), err.str()};
  }
  if (*help_cmd) {
    CLI::App* topic = &app;
    std::string usage_name = app.get_name();
    // Each name descends one level, so "help checkin" ends at that subcommand with the usage name
    // "qx-notify checkin"; without a name the topic stays the application itself.
    for (const auto& name : help_topic) {
      try {
        topic = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        return CliExit{2, "", "error: unrecognized subcommand '" + name + "'\n"};
      }
      usage_name += " " + name;
    }
    // Straight to the formatter: App::help would show the selected `help` subcommand.
    out << topic->get_formatter()->make_help(topic, usage_name, CLI::AppFormatMode::Normal);
    return CliExit{0, out.str(), ""};
  }
  if (*config_opt) cli.config = std::filesystem::path(config);
  // The option itself tells whether it was given, so "--port 0" yields 0 while a missing one
  // leaves the member empty.
  if (*port_opt) cli.port = port;
  // require_subcommand(0, 1) lets at most one of these conditions hold.
  if (*start) cli.command = NotifyCommand{NotifyCommand::Kind::kStart, false};
  if (*checkin) cli.command = NotifyCommand{NotifyCommand::Kind::kCheckin, checkin_testing};
  if (*detailed) {
    cli.command = NotifyCommand{NotifyCommand::Kind::kCheckinDetailed, detailed_testing};
  }
  return cli;
}

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

}  // namespace qx::notify

// qx-notify: parses the command line, sets up logging and runs the notifier. Until the service
// itself is built, a run loads (or first creates) the configuration and ends.
#include <stdio.h>

#include <string>
#include <variant>

#include "client/transfer.h"
#include "notify/cli.h"
#include "notify/config.h"
#include "notify/logging.h"
#include "platform/log.h"

namespace {

constexpr std::string_view kTarget = "qx_notify";

qx::Result<void, std::string> run(const qx::notify::Cli& cli) {
  auto config = qx::notify::load_config_file(qx::notify::config_file_path(cli.config));
  if (!config) return qx::Err(config.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = qx::notify::parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<qx::notify::CliExit>(&parsed)) {
    ::fputs(exit->out.c_str(), stdout);
    ::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const auto& cli = std::get<qx::notify::Cli>(parsed);
  // libcurl's process-wide set-up, before any thread starts.
  qx::client::CurlGlobal curl;
  auto logging = qx::notify::setup_logging(cli.verbose);
  if (!logging) {
    ::fprintf(stderr, "Error: %s\n", logging.error().c_str());
    return 1;
  }
  qx::log::info(kTarget, "Starting...");
  if (auto result = run(cli); !result) {
    qx::log::error(kTarget, "\rFatal error: {}", result.error());
    ::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

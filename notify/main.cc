// qx-notify: parses the command line, sets up the signals and logging and runs the notifier.
// The service's threads are detached and never joined, so the program ends with _Exit once
// the log is flushed: no static destructor runs under a thread that is still busy.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <variant>

#include "client/transfer.h"
#include "notify/cli.h"
#include "notify/logging.h"
#include "notify/run.h"
#include "platform/log.h"
#include "platform/open_files_limit.h"
#include "platform/termination_signals.h"

int main(int argc, char** argv) {
  auto parsed = qx::notify::parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<qx::notify::CliExit>(&parsed)) {
    ::fputs(exit->out.c_str(), stdout);
    ::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const auto& cli = std::get<qx::notify::Cli>(parsed);
  // The endpoint's connections hold descriptors beside the client's and the log's.
  qx::platform::raise_open_files_limit();
  // Before any thread exists, so every thread inherits the mask and only the "ctrl-c" thread
  // takes these signals. A failure here leaves the service without a clean shut-down.
  auto signals = qx::platform::block_termination_signals();
  // libcurl's process-wide set-up, before any thread starts.
  qx::client::CurlGlobal curl;
  auto logging = qx::notify::setup_logging(cli.verbose);
  if (!logging) {
    ::fprintf(stderr, "Error: %s\n", logging.error().c_str());
    return 1;
  }
  if (!signals)
    qx::log::debug(qx::notify::kNotifyTarget, "Failed to block termination signals: {}",
                   signals.error());
  qx::log::info(qx::notify::kNotifyTarget, "Starting...");
  int status = 0;
  if (auto result = qx::notify::run(cli); !result) {
    qx::log::error(qx::notify::kNotifyTarget, "\rFatal error: {}", result.error());
    ::fprintf(stderr, "Error: %s\n", result.error().c_str());
    status = 1;
  }
  logging->outputs->flush();
  ::fflush(stdout);
  ::fflush(stderr);
  std::_Exit(status);
}

// The program qx-sync from its command line to its exit status: start-up (profile, logging,
// sync folder, the server's port and key, the client and its lock), one subcommand, and the
// final "Error: {debug form}" line. Runs on the main thread; the caller has blocked SIGINT and
// SIGTERM and set up libcurl before any thread started.
#pragma once

#include <string>
#include <vector>

namespace qx::sync {

int run_program(const std::vector<std::string>& args);

}  // namespace qx::sync

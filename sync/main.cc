// qx-sync: copies buckets between the local server and the shared sync folder.
#include <cstdio>

#include "client/transfer.h"
#include "platform/open_files_limit.h"
#include "platform/termination_signals.h"
#include "sync/app.h"

int main(int argc, char** argv) {
  // Before any thread: every thread inherits the mask, and libcurl's set-up is not thread-safe.
  if (auto blocked = qx::platform::block_termination_signals(); !blocked) {
    std::fprintf(stderr, "Error: %s\n", blocked.error().c_str());
    return 1;
  }
  qx::client::CurlGlobal curl;
  // A pass holds every peer's store open at once, each with up to three descriptors.
  qx::platform::raise_open_files_limit();
  return qx::sync::run_program(std::vector<std::string>(argv, argv + argc));
}

// qx-server: the event store behind the REST API, the web UI and the query language.
#include "platform/anon_file.h"
#include "platform/open_files_limit.h"
#include "server/entry.h"

int main(int argc, char** argv) {
  // A download whose client went away must fail its pipe write, not end the process.
  qx::platform::ignore_sigpipe();
  // Each connection holds a descriptor: serve more of them than the customary soft limit.
  qx::platform::raise_open_files_limit();
  return qx::server::run_server(argc, argv);
}

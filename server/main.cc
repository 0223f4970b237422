// qx-server: the event store behind the REST API, the web UI and the query language.
#include "platform/anon_file.h"
#include "server/entry.h"

int main(int argc, char** argv) {
  // A download whose client went away must fail its pipe write, not end the process.
  qx::platform::ignore_sigpipe();
  return qx::server::run_server(argc, argv);
}

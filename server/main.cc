// qx-server: the event store behind the REST API, the web UI and the query language.
#include "server/entry.h"

int main(int argc, char** argv) { return qx::server::run_server(argc, argv); }

// Server: the listening socket and the connections of one launched App. Each I/O thread runs
// an I/O context of its own, and a connection stays on the one that accepted it (the one with
// the fewest connections), with HTTP/1.1 keep-alive (the settings' idle limit). A blocking
// route's handler runs on the thread that read its request, without a hop to another thread;
// once it has run for a millisecond, a spare thread serves that thread's other connections
// beside it, so that a slow handler never holds up the others (beyond as many slow ones as there
// are spare threads, a separate handler pool takes them). Request bodies beyond the spool
// threshold are read into a temporary file (body.h). Binds with SO_REUSEADDR only (a second
// server on the port fails) and sets TCP_NODELAY. SIGINT and SIGTERM start a graceful shut-down:
// no new connections, idle ones closed, requests under way finish within the grace time (their
// replies close the connection), then within the mercy time; what still runs after that is cut
// off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"
#include "server/http/app.h"

namespace qx::server::http {

class Server {
 public:
  // Binds the application's address and port (port 0: any free port). Error: a text naming
  // the address and the system's reason (or why the handler alarms could not be made).
  static Result<std::unique_ptr<Server>, std::string> bind(const App& app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;

  // Serves until a signal (or stop()) and the shut-down have ended. Returns false when
  // handlers were still running at the end of the shut-down: the caller must then not destroy
  // what they use (the process should end without unwinding).
  bool run();
  // Starts the graceful shut-down as a signal would; any thread.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::server::http

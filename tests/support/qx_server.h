// QxServer: a real qx-server for tests, on a free loopback port, with a database and a
// configuration file in a temporary folder of its own, started and stopped by its pid. The
// caller sets the temporary HOME and XDG_* roots first (TempRoots); the server inherits them.
// The program is found through the QX_SERVER_BINARY variable, else the path the build gives;
// available() is false when neither names a program, and tests then skip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace qx::testing {

class QxServer {
 public:
  // The program's path, or empty when the build has no qx-server.
  static std::string binary();
  static bool available() { return !binary().empty(); }

  // Starts the server in testing mode with `api_key` in the `auth` table of its configuration
  // when given; started() tells whether its port accepted a connection within 20 s.
  explicit QxServer(std::optional<std::string> api_key = std::nullopt);
  ~QxServer();
  QxServer(const QxServer&) = delete;
  QxServer& operator=(const QxServer&) = delete;

  bool started() const { return started_; }
  uint16_t port() const { return port_; }
  void stop();
  // Starts the stopped server again on its port with its database; whether it came up.
  bool restart();

 private:
  void launch();

  TempDir dir_;
  std::optional<std::string> api_key_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace qx::testing

/*
 * Runs one server process for a test. The constructor picks the port once; launch writes the
 * configuration, spawns the program and waits for the port, and restart goes through launch again
 * with the same port and folder. started_ stays false without a program, a port or an answer in
 * time.
 */
#include "tests/support/qx_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace qx::testing {

std::string QxServer::binary() {
  // A variable that is set decides alone: if its path is not executable, the built path is not
  // tried.
  if (const char* path = getenv("QX_SERVER_BINARY"); path != nullptr && *path != '\0') {
    return ::access(path, X_OK) == 0 ? path : "";
  }
#ifdef QX_SERVER_BUILT_BINARY
  return ::access(QX_SERVER_BUILT_BINARY, X_OK) == 0 ? QX_SERVER_BUILT_BINARY : "";
#else
  return "";
#endif
}

QxServer::QxServer(std::optional<std::string> api_key) : api_key_(std::move(api_key)) {
  port_ = free_port();
  launch();
}

void QxServer::launch() {
  const std::string program = binary();
  if (program.empty() || port_ == 0) return;
  const auto config = dir_ / "config.toml";
  {
    std::ofstream out(config);
    if (api_key_) out << "[auth]\napi_key = \"" << *api_key_ << "\"\n";
  }
  pid_ = spawn_program({program, "--testing", "--port", std::to_string(port_), "--dbpath",
                        (dir_ / "test.db").string(), "--no-legacy-import", "--config",
                        config.string()});
  started_ = pid_ > 0 && wait_for_port(port_, std::chrono::seconds(20));
}

QxServer::~QxServer() { stop(); }

bool QxServer::restart() {
  // A launch that timed out keeps its pid, so this returns false until stop has run.
  if (pid_ > 0) return started_;
  launch();
  return started_;
}

void QxServer::stop() {
  stop_program(pid_, std::chrono::seconds(5));
  pid_ = -1;
  started_ = false;
}

}  // namespace qx::testing

// StubServer: runs tests/support/stub_server.py (canned HTTP answers on 127.0.0.1, every
// request recorded) for the life of the object, in a temporary folder of its own, and stops it
// by its pid. See the script for the configuration's form.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace qx::testing {

class StubServer {
 public:
  // Starts the server with `config` (the script's JSON configuration). started() tells whether
  // it came up within a few seconds.
  explicit StubServer(const nlohmann::json& config = nlohmann::json::object())
      : StubServer(0, config) {}
  // The same on a given port (0: a free one).
  StubServer(uint16_t port, const nlohmann::json& config);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // The requests received so far, in order, as the script records them.
  std::vector<nlohmann::json> requests() const;
  // Stops the server now (SIGTERM, then SIGKILL after a second); idempotent.
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The value of header `name` (compared without case) in a recorded request; empty when absent.
std::string recorded_header(const nlohmann::json& request, const std::string& name);

}  // namespace qx::testing

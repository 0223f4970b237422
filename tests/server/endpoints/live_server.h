// LiveServer: the real qx-server program on a free port of 127.0.0.1, under its own temporary
// HOME and XDG_* roots and an optional configuration text, started in the constructor and
// stopped by its pid in the destructor. HttpClient: a small blocking libcurl client for such a
// server (many requests, from several threads); one handle per object, one object per thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/server_process.h"
#include "tests/support/temp_dir.h"

namespace qx::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::string content_type;
};

class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `content_type` empty: no Content-Type header (and no body unless one is given).
  HttpReply request(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::string& content_type = "application/json");
  HttpReply get(const std::string& target) { return request("GET", target, "", ""); }
  HttpReply post(const std::string& target, const std::string& body) {
    return request("POST", target, body);
  }
  HttpReply del(const std::string& target) { return request("DELETE", target, "", ""); }

 private:
  int port_;
  void* curl_;
};

class LiveServer {
 public:
  // `config`: the text of the server's configuration file (empty: the defaults); `extra_env`:
  // more environment entries ("NAME=value") of the program.
  explicit LiveServer(const std::string& config = "", std::vector<std::string> extra_env = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  // GET /api/0/info answers 200.
  bool serving();
  // The server's console output so far.
  std::string log() const;
  // Stops the program (SIGTERM); its folders stay until the object goes. Idempotent.
  void stop();
  // Ends the program at once (SIGKILL), as a crash would, and waits for it.
  void kill();
  // Starts the stopped or killed program again, with its folders, port and environment; whether
  // it answers.
  bool restart();
  // The temporary folder that holds the program's HOME and XDG_* roots.
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempDir root_;
  int port_ = 0;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  server::testing::ServerProcess process_;
  bool stopped_ = false;
};

}  // namespace qx::testing

// Helpers of the tests that run the real qx-server: a child process with its own XDG and HOME
// roots under a temporary folder, its output kept in a file, stopped by pid; free ports; other
// commands (curl, the browser) run to completion with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qx::server::testing {

struct CommandResult {
  int status = -1;  // the exit status; 128 + n when ended by signal n; -1 when it timed out
  std::string out;
  std::string err;
};

// Runs `args` (args[0] a path or a name found on PATH) with the extra environment entries
// ("NAME=value"), at most `limit` long.
CommandResult run_command(const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {},
                          std::chrono::seconds limit = std::chrono::seconds(30));

// A port that was free a moment ago on 127.0.0.1.
uint16_t free_port();

struct HttpReply {
  int status = 0;
  std::string headers;  // the raw header lines
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};
// curl -s -i with the extra arguments; the last argument is the URL.
HttpReply curl(const std::vector<std::string>& args);

// The environment entries that put a program's folders under `root`.
std::vector<std::string> isolated_env(const std::filesystem::path& root);

class ServerProcess {
 public:
  ServerProcess(std::filesystem::path binary, std::filesystem::path root);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {});
  // Waits until GET /api/0/info answers on the port (or the process ended).
  bool wait_ready(uint16_t port, std::chrono::seconds limit = std::chrono::seconds(20));
  void signal(int sig) const;
  // The exit status (128 + n when killed by signal n), or -1 when it did not end in time (it is
  // then killed).
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(15));
  std::string output() const;
  const std::filesystem::path& root() const { return root_; }
  pid_t pid() const { return pid_; }  // -1 when not running

 private:
  std::filesystem::path binary_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;  // when wait_ready saw it end
};

}  // namespace qx::server::testing

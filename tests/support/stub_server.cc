/*
 * Runs the stub script as a child process and learns its port from the first line that comes back
 * through a pipe. The constructor writes the configuration file first, because the child gets its
 * path as an argument, then spawns the script and waits for the port. port_ stays 0 on each early
 * return, which is what started() tests. requests() reads the record file afresh at each call.
 */
#include "tests/support/stub_server.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/spawn.h"

namespace qx::testing {
namespace {

// Reads the first line of `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling in slices of 100 ms lets the loop notice the deadline while the child is silent.
    // Reading byte by byte takes nothing past the newline; a line cut short by end of file or the
    // deadline gives an empty string.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

}  // namespace

StubServer::StubServer(uint16_t port, const nlohmann::json& config) {
  const auto config_path = dir_ / "config.json";
  std::ofstream(config_path) << config.dump();
  const std::string script = QX_STUB_SERVER_SCRIPT;
  const std::string record = (dir_ / "requests.jsonl").string();
  const std::string config_text = config_path.string();
  std::vector<std::string> args = {"/usr/bin/python3", script,     "--config",
                                   config_text,        "--record", record};
  if (port != 0) {
    args.push_back("--port");
    args.push_back(std::to_string(port));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  // The parent's copy of the write end is closed right after this, so that read_line meets end of
  // file when the child dies early.
  pid_ = spawn_program(args, out[1]);
  ::close(out[1]);
  if (pid_ <= 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  const std::string line = read_line(out[0], std::chrono::seconds(10));
  ::close(out[0]);
  const int bound = line.empty() ? 0 : std::atoi(line.c_str());
  // Text that is no number gives 0 here, and 65536 would wrap to 0 in the cast below.
  if (bound <= 0 || bound > 65535) {
    stop();
    return;
  }
  port_ = static_cast<uint16_t>(bound);
}

StubServer::~StubServer() { stop(); }

void StubServer::stop() {
  stop_program(pid_);
  // Forgetting the pid keeps a second call, such as the destructor's, from signalling a process
  // that has since taken the number.
  pid_ = -1;
}

std::string StubServer::base_url() const { return loopback_url(port_); }

std::vector<nlohmann::json> StubServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a half-written line becomes a discarded value instead of throwing.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

std::string recorded_header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request.value("headers", nlohmann::json::array())) {
    if (pair.size() == 2 && ::strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) {
      return pair[1].get<std::string>();
    }
  }
  return {};
}

}  // namespace qx::testing

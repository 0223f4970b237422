/*
 * Starts child processes with posix_spawn for tests: run_command runs one to its end and collects
 * its output, while a ServerProcess stays up between calls. Both build the environment through
 * merged_env and have wait statuses turned into one number by decode_status. A server is started,
 * polled over loopback HTTP by wait_ready, signalled, then reaped by wait_exit. pid_ is positive
 * just while a child is left to reap, and signal, wait_exit and the destructor test it first. curl
 * builds on run_command and cuts the raw reply into an HttpReply.
 */
#include "tests/server/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/loopback.h"

extern char** environ;

namespace qx::server::testing {

namespace {

// An entry of `extra` replaces the inherited one of the same name. The three names below are
// dropped from the inherited environment, so a child sees them only when `extra` sets them.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    // The tests choose these themselves.
    if (!replaced && name != "QX_PROFILE" && name != "QX_DB_PASSWORD" && name != "LOG_LEVEL") {
      out.push_back(entry);
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged until the spawn
// call returns; the closing null ends the array.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGTERM (15) gives 143.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child up to the deadline; kills it past it.
int wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Tested before the deadline, so a child that has already ended reports its real status even
    // when the time is up.
    if (r == pid) return decode_status(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL can't be caught, so this blocking wait ends soon and leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool info_answers(uint16_t port) {
  int fd = qx::testing::connect_loopback(port);
  if (fd < 0) return false;
  bool ok =
      qx::testing::send_all(fd, "GET /api/0/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") &&
      qx::testing::receive(fd, std::chrono::milliseconds(2000), 12).rfind("HTTP/1.1 200", 0) == 0;
  close(fd);
  return ok;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env, std::chrono::seconds limit) {
  CommandResult result;
  // Output goes to files, not pipes: the parent only polls for the exit, and a full pipe would
  // block a child that prints a lot. mkstemp writes the final names into these arrays, so they
  // can't be const.
  char out_name[] = "/tmp/qx-cmd-out-XXXXXX";
  char err_name[] = "/tmp/qx-cmd-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_s = args;
  std::vector<std::string> env_s = merged_env(extra_env);
  auto argv = c_array(argv_s);
  auto envp = c_array(env_s);
  pid_t pid = -1;
  // When the spawn fails, the status keeps its initial -1, the same as for a timeout.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    result.status = wait_child(pid, std::chrono::steady_clock::now() + limit);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  result.out = qx::testing::read_file(out_name);
  result.err = qx::testing::read_file(err_name);
  unlink(out_name);
  unlink(err_name);
  return result;
}

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, which lets the kernel pick a free one at bind; getsockname then tells which.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    // The last header line has no CRLF, because curl() cuts the headers off at the blank line.
    if (end == std::string::npos) end = headers.size();
    std::string_view line(headers.data() + pos, end - pos);
    size_t colon = line.find(':');
    // The colon's position has to equal the name's length, so "Content" doesn't match
    // "Content-Type: x", where the colon is at 12. Case is ignored and the first match wins.
    if (colon != std::string_view::npos && colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end + 2;
  }
  return std::nullopt;
}

HttpReply curl(const std::vector<std::string>& args) {
  // The empty "Expect:" keeps curl from asking for an interim 100 reply, whose blank line would be
  // taken for the end of the headers. The 20 seconds lie below run_command's default of 30, so
  // curl gives up by itself first.
  std::vector<std::string> cmd = {"curl",      "-s", "-i", "--max-time", "20",
                                  "--noproxy", "*",  "-H", "Expect:"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  CommandResult r = run_command(cmd);
  HttpReply reply;
  size_t split = r.out.find("\r\n\r\n");
  reply.headers = r.out.substr(0, split);
  reply.body = split == std::string::npos ? "" : r.out.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9. With no reply the headers are empty and the
  // status stays 0.
  if (reply.headers.size() > 12) reply.status = std::atoi(reply.headers.c_str() + 9);
  return reply;
}

std::vector<std::string> isolated_env(const std::filesystem::path& root) {
  for (const char* d : {"data", "config", "cache", "state", "home"}) {
    std::filesystem::create_directories(root / d);
  }
  return {"XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string(),
          "XDG_STATE_HOME=" + (root / "state").string(),
          "HOME=" + (root / "home").string(),
          "QX_TEST_HOSTNAME=test-host"};
}

ServerProcess::ServerProcess(std::filesystem::path binary, std::filesystem::path root)
    : binary_(std::move(binary)), root_(std::move(root)) {}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void ServerProcess::start(const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env) {
  // Also creates the folders, and with them root_, before the child opens its log there.
  std::vector<std::string> env = isolated_env(root_);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> argv_s = {binary_.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = merged_env(env);
  auto argv = c_array(argv_s);
  auto envp = c_array(env_s);
  std::string log = (root_ / "server.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of 1, so that stderr shares the log file with stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

bool ServerProcess::wait_ready(uint16_t port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (info_answers(port)) return true;
    int status = 0;
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // This waitpid has reaped the child, so its status can't be fetched again; it is kept for
      // wait_exit.
      exit_status_ = decode_status(status);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void ServerProcess::signal(int sig) const {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) kill(pid_, sig);
}

int ServerProcess::wait_exit(std::chrono::seconds limit) {
  if (pid_ <= 0) return exit_status_.value_or(-1);
  int status = wait_child(pid_, std::chrono::steady_clock::now() + limit);
  // The child is reaped by now and its pid may be reused, so the destructor must not kill it.
  pid_ = -1;
  return status;
}

std::string ServerProcess::output() const { return qx::testing::read_file(root_ / "server.out"); }

}  // namespace qx::server::testing

/*
 * Runs a private session bus with a mock notification server, and talks to that server through a
 * Python script. The constructor spawns the session, waits until the shell inside it has left the
 * bus address and its pid as files in dir_, then repeats a script call until one succeeds. Later
 * queries each run the script afresh with that address. An empty address_ marks a bus that did not
 * start or was stopped.
 */
#include "tests/support/notification_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/spawn.h"

namespace qx::testing {
namespace {

// Empty until the newline is there, so a file caught half-written counts as not ready.
std::string first_line(const std::filesystem::path& path) {
  std::string text = read_file(path);
  auto end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace

NotificationBus::NotificationBus() {
  const std::string address_file = (dir_ / "address").string();
  const std::string pid_file = (dir_ / "pid").string();
  // The address is written aside and renamed, so it appears whole, and the pid follows it. exec
  // keeps the shell's process, so $$ is also the mock server's pid.
  const std::string shell = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address_file +
                            ".new' && mv '" + address_file + ".new' '" + address_file +
                            "' && echo $$ > '" + pid_file +
                            "' && exec /usr/bin/python3 -m dbusmock --template notification_daemon";
  session_pid_ = spawn_program({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", shell});
  if (session_pid_ <= 0) return;
  // Both waits share this deadline: if the files take 4 s, 6 s remain for the server to answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string address;
  while (std::chrono::steady_clock::now() < deadline) {
    address = first_line(address_file);
    const std::string pid = first_line(pid_file);
    if (!address.empty() && !pid.empty()) {
      mock_pid_ = std::atoi(pid.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (mock_pid_ <= 0) {
    stop();
    return;
  }
  address_ = address;
  while (std::chrono::steady_clock::now() < deadline) {
    // The pid is written before the server even starts, so only a successful call shows that it
    // answers.
    if (script({"calls"}, nullptr) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
}

NotificationBus::~NotificationBus() { stop(); }

void NotificationBus::stop() {
  if (mock_pid_ > 0) ::kill(mock_pid_, SIGTERM);
  mock_pid_ = -1;
  if (session_pid_ > 0) {
    // dbus-run-session ends with its child and takes the bus daemon with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(session_pid_, nullptr, WNOHANG) == session_pid_) {
        session_pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a reaped exit the pid is -1 and this does nothing; otherwise the session itself is
    // signalled and reaped.
    stop_program(session_pid_);
  }
  session_pid_ = -1;
  address_.clear();
}

int NotificationBus::script(const std::vector<std::string>& args, std::string* out) const {
  const auto out_path = dir_ / "script.out";
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::vector<std::string> argv = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                   "/usr/bin/python3", QX_NOTIFICATION_BUS_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn_program(argv, fd);
  ::close(fd);
  if (pid <= 0) return -1;
  int status = 0;
  // The output is read only once the script has ended, when the file is complete.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (out != nullptr) *out = read_file(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<nlohmann::json> NotificationBus::notify_calls() const {
  std::string text;
  if (script({"calls"}, &text) != 0) return {};
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return {};
  return {parsed.begin(), parsed.end()};
}

bool NotificationBus::set_capabilities(const std::vector<std::string>& capabilities) const {
  std::vector<std::string> args = {"caps"};
  args.insert(args.end(), capabilities.begin(), capabilities.end());
  return script(args, nullptr) == 0;
}

}  // namespace qx::testing

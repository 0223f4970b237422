// ServiceProcess: qx-notify running in the background in a NotifyHome's folders (and on a
// private notification bus when given one), with its standard output and error in files; the
// test signals it and waits for it by pid, and kills it when the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/notify/program.h"

namespace qx::notify::testing {

class ServiceProcess {
 public:
  ServiceProcess(const NotifyHome& home, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env, const std::string& name = "service",
                 int out_fd = -1)
      : out_(home.root() / (name + ".out")), err_(home.root() / (name + ".err")) {
    pid_ = home.start(args, extra_env, out_, err_, out_fd);
  }
  ~ServiceProcess() {
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status once the process ended within `timeout` (-1 for a signal), else kRunning.
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ == kRunning) {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  std::string out() const { return qx::testing::read_file(out_); }
  std::string err() const { return qx::testing::read_file(err_); }

  // Waits until standard error holds `text`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return err().find(text) != std::string::npos;
  }

  static constexpr int kRunning = -2;

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

// Occurrences of `needle` in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace qx::notify::testing

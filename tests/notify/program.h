// Runs the qx-notify binary in a child process with its own HOME and XDG folders (under a
// temporary folder), and collects its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace qx::notify::testing {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

class NotifyHome {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path config() const { return dir_ / "config"; }
  std::filesystem::path log_dir() const { return data() / "quorvix" / "Logs" / "qx-notify"; }
  std::filesystem::path config_file() const {
    return config() / "quorvix" / "qx-notify" / "config.toml";
  }

  ProgramRun run(const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {}) const {
    auto out_path = dir_ / "stdout.txt";
    auto err_path = dir_ / "stderr.txt";
    const pid_t pid = start(args, extra_env, out_path, err_path);
    ProgramRun result;
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = qx::testing::read_file(out_path);
    result.err = qx::testing::read_file(err_path);
    return result;
  }

  // Starts the program in these folders with its standard output and error in the files (its
  // output on `out_fd` instead when that is not negative); the pid, for the caller to wait for.
  // An entry of `extra_env` replaces a standard one of the same name.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
              const std::filesystem::path& out_path, const std::filesystem::path& err_path,
              int out_fd = -1) const {
    std::vector<std::string> env = {"HOME=" + root().string(), "XDG_DATA_HOME=" + data().string(),
                                    "XDG_CONFIG_HOME=" + config().string(), "TZ=UTC",
                                    "ASAN_OPTIONS=detect_leaks=1"};
    for (const auto& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv = {QX_NOTIFY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = out_fd >= 0 ? out_fd : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return pid;
  }

 private:
  qx::testing::TempDir dir_;
};

}  // namespace qx::notify::testing

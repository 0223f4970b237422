// Helpers for the sync tests: files of a given size in a folder tree, and a child process that
// runs under an unprivileged user (folder permission tests under root).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace qx::sync::testing {

using qx::testing::ScopedEnv;

// Creates the file (and its folders) with `size` bytes.
inline void make_file(const std::filesystem::path& path, size_t size = 0) {
  qx::testing::write_file(path, std::string(size, 'x'));
}

// Root can read any folder; permission tests then run only as an unprivileged user.
inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace qx::sync::testing

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qx::sync::testing {

// Runs `body` in a child process under an unprivileged user id (when running as root, so that
// folder permissions apply) and returns the text it produced; "<child failed>" otherwise.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<child failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out = body();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

// Opens a tree to every user (temporary folders are private to their creator).
inline void open_to_all(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all
                                               : fs::perms::owner_all | fs::perms::group_read |
                                                     fs::perms::others_read);
  }
}

}  // namespace qx::sync::testing

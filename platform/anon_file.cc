/*
 * Provides temporary files without a name, pipes and the SIGPIPE setting. The descriptors are
 * close-on-exec, so a program started with exec does not inherit them.
 */
#include "platform/anon_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace qx::platform {

std::filesystem::path temp_folder() {
  const char* dir = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<UniqueFd, std::string> create_anonymous_temp_file() {
  std::filesystem::path dir = temp_folder();
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() >= 0) return fd;
  // EISDIR is what a kernel that does not know O_TMPFILE returns; other errors, such as a missing
  // folder, end here.
  if (errno != EOPNOTSUPP && errno != EISDIR) return Err(std::string(strerror(errno)));
  // A file system without unnamed files: create a named one and remove the name at once.
  std::string name = (dir / "qx-XXXXXX").string();
  // mkostemp writes the chosen name into the string, which the unlink then needs.
  UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (named.get() < 0) return Err(std::string(strerror(errno)));
  ::unlink(name.c_str());
  return named;
}

Result<Pipe, std::string> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(std::string(strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Applies to the whole process: writing to a pipe without a reader then fails with EPIPE instead
// of ending it.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace qx::platform

/*
 * Repeats write() on what is left until every byte is taken; empty input makes no call and returns
 * 0.
 */
#include "platform/fd_io.h"

#include <errno.h>
#include <unistd.h>

namespace qx::platform {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace qx::platform

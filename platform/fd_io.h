#pragma once
// Whole writes to a file descriptor.
#include <string_view>

namespace qx::platform {

// Writes every byte of `bytes` to `fd`, going on after short writes and EINTR. Returns 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace qx::platform

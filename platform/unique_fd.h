// UniqueFd: an owned file descriptor, closed when its owner goes away. Move-only.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "platform/result.h"

namespace qx::platform {

class UniqueFd {
 public:
  // Takes `fd` (negative: owns nothing, as a failed open returns).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it (to a FILE that takes it over).
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes now, so that a failing close (a delayed write error) can be reported; the errno on
  // failure. The descriptor is given up either way.
  Result<void, int> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Err(errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace qx::platform

/*
 * Opens a file or folder and takes an exclusive flock on its descriptor, retrying when a signal
 * interrupts. The entry points differ in what they open and whether they wait. Each keeps the
 * descriptor in a UniqueFd until the lock is taken and then moves it into the FileLock, so a
 * failed attempt closes it on return.
 */
#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>

#include <utility>

#include "platform/private_files.h"

namespace qx::platform {
namespace {

Result<UniqueFd, FileLockError> open_lock_file(const std::filesystem::path& path) {
  auto fd = open_private_file(path, O_CREAT | O_WRONLY | O_NOFOLLOW);
  if (!fd) return Err(FileLockError{FileLockError::Kind::kOpen, fd.error()});
  return std::move(*fd);
}

// With LOCK_NB in `operation`, a lock held elsewhere gives kHeld at once; without it flock sleeps
// until the lock is free.
Result<void, FileLockError> take(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  const int code = errno;
  if (code == EWOULDBLOCK) return Err(FileLockError{FileLockError::Kind::kHeld, code});
  return Err(FileLockError{FileLockError::Kind::kLock, code});
}

}  // namespace

std::string FileLockError::message() const {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in `buf`.
  return ::strerror_r(code, buf, sizeof buf);
}

Result<FileLock, FileLockError> try_lock_file(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return Err(fd.error());
  if (auto taken = take(fd->get(), LOCK_EX | LOCK_NB); !taken) return Err(taken.error());
  return FileLock(std::move(*fd));
}

Result<FileLock, FileLockError> lock_file(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return Err(fd.error());
  if (auto taken = take(fd->get(), LOCK_EX); !taken) return Err(taken.error());
  return FileLock(std::move(*fd));
}

Result<FileLock, FileLockError> lock_folder(const std::filesystem::path& path) {
  int fd;
  do {
    // Without O_CLOEXEC a program started by exec would inherit the descriptor and could keep the
    // folder locked after this process closed its own.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(FileLockError{FileLockError::Kind::kOpen, errno});
  UniqueFd owned(fd);
  if (auto taken = take(owned.get(), LOCK_EX); !taken) return Err(taken.error());
  return FileLock(std::move(owned));
}

}  // namespace qx::platform

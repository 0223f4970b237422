// Advisory whole-file locks (flock) on lock files that are never written, truncated or deleted:
// the open descriptor is the lock, and the kernel drops it when the descriptor closes or the
// process ends, however it ends. A lock file may stay on disk for ever; taking the lock again
// opens the same file (same inode) rather than re-creating it. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace qx::platform {

struct FileLockError {
  enum class Kind {
    kHeld,  // another open descriptor holds the lock (EWOULDBLOCK)
    kOpen,  // the file could not be opened or created (a symbolic link at the path: ELOOP)
    kLock,  // flock itself failed otherwise
  };
  Kind kind;
  int code;  // errno

  // The system's text for `code` ("Permission denied").
  std::string message() const;
};

// A held lock. Move-only; closing the descriptor (destruction) releases it.
class FileLock {
 public:
  int fd() const { return fd_.get(); }

 private:
  friend Result<FileLock, FileLockError> try_lock_file(const std::filesystem::path&);
  friend Result<FileLock, FileLockError> lock_file(const std::filesystem::path&);
  friend Result<FileLock, FileLockError> lock_folder(const std::filesystem::path&);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Opens `path` with O_CREAT|O_WRONLY|O_NOFOLLOW|O_CLOEXEC (a new file is 0600 less the umask)
// and takes an exclusive lock without waiting. Errors: kHeld, kOpen, kLock.
Result<FileLock, FileLockError> try_lock_file(const std::filesystem::path& path);

// The same, waiting until the lock is free. Errors: kOpen, kLock.
Result<FileLock, FileLockError> lock_file(const std::filesystem::path& path);

// An exclusive lock of an existing folder itself (opened read-only, never a symbolic link),
// waiting until it is free: for writers that replace files inside it by renaming, which a
// lock file beside them would not serialise with a remover. Errors: kOpen, kLock.
Result<FileLock, FileLockError> lock_folder(const std::filesystem::path& path);

}  // namespace qx::platform

// SingleInstance: a client's lock, held for the client's whole life, so that only one process
// talks to a given server under a given client name. The lock is an flock on the file
// `$XDG_DATA_HOME/quorvix/client_locks/<name>`; the file is never written or deleted, and the
// kernel releases the lock when the holder's descriptor closes or its process ends (SIGKILL
// included). Move-only; not shared between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_lock.h"
#include "platform/result.h"

namespace qx::client {

struct SingleInstanceError {
  enum class Kind {
    kAlreadyRunning,   // another process holds the lock
    kIo,               // any other failure to open or lock the file; `code` is the errno
    kLockDirCreation,  // no local data folder, or its lock folder cannot be created
  };
  Kind kind;
  int code = 0;

  // "Another instance is already running", "IO error: {system text} (os error {code})",
  // "Failed to create lock directory".
  std::string text() const;
  // "AlreadyRunning", "Io(Os { code: 13, message: \"Permission denied\" })", "LockDirCreation".
  std::string debug() const;
};

class SingleInstance {
 public:
  // Takes the lock `name` (each "/" and control byte written as "_", so that every name is one
  // file of the lock folder). Logs the lock file's path at debug level, and "Another instance
  // is already running" at error level when the lock is held.
  // Errors: kAlreadyRunning, kIo, kLockDirCreation.
  static Result<SingleInstance, SingleInstanceError> create(std::string_view name);

  const std::filesystem::path& path() const { return path_; }

 private:
  SingleInstance(std::filesystem::path path, platform::FileLock lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  platform::FileLock lock_;
};

// The file name that the lock `name` takes: "/" and the bytes below 0x20 and 0x7F become "_".
std::string lock_file_name(std::string_view name);

}  // namespace qx::client

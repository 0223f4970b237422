/*
 * Takes a lock file per client name, so that a second process asking for the same name is turned
 * away. create() runs its steps in a fixed order: data folder, lock folder, file name, lock; the
 * step that fails decides the error kind. On success the lock moves into the returned object, and
 * the name stays taken for as long as that object lives.
 */
#include "client/single_instance.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "models/json/messages.h"
#include "platform/known_folders.h"
#include "platform/log.h"
#include "platform/private_files.h"

namespace qx::client {
namespace {

constexpr std::string_view kTarget = "qx_client::single_instance";

// Borrows the wording of FileLockError. The kind passed is kOpen whichever step failed, so only
// the code tells failures apart here.
std::string system_text(int code) {
  return platform::FileLockError{platform::FileLockError::Kind::kOpen, code}.message();
}

}  // namespace

std::string SingleInstanceError::text() const {
  switch (kind) {
    case Kind::kAlreadyRunning:
      return "Another instance is already running";
    case Kind::kIo:
      return fmt::format("IO error: {} (os error {})", system_text(code), code);
    case Kind::kLockDirCreation:
      return "Failed to create lock directory";
  }
  return {};
}

std::string SingleInstanceError::debug() const {
  switch (kind) {
    case Kind::kAlreadyRunning:
      return "AlreadyRunning";
    case Kind::kIo: {
      // Doubled braces are fmt's escape for a single one; the closing brace below is appended as
      // plain text and needs no doubling.
      std::string out = fmt::format("Io(Os {{ code: {}, message: ", code);
      models::json::append_debug_quote(system_text(code), out);
      out += " })";
      return out;
    }
    case Kind::kLockDirCreation:
      return "LockDirCreation";
  }
  return {};
}

std::string lock_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Compared as unsigned, since a UTF-8 byte such as 0xC3 is negative in a signed char and would
    // pass for a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  return out;
}

Result<SingleInstance, SingleInstanceError> SingleInstance::create(std::string_view name) {
  using Kind = SingleInstanceError::Kind;
  auto base = platform::local_data_dir();
  if (!base) return Err(SingleInstanceError{Kind::kLockDirCreation});
  const std::filesystem::path folder = *base / "quorvix" / "client_locks";
  if (auto made = platform::create_private_directories(folder); !made) {
    return Err(SingleInstanceError{Kind::kLockDirCreation});
  }

  std::filesystem::path path = folder / lock_file_name(name);
  log::debug(kTarget, "SingleInstance lockfile: {}", path.string());
  auto lock = platform::try_lock_file(path);
  if (!lock) {
    // Only a held lock means another instance; every other failure keeps its errno for the
    // message.
    if (lock.error().kind == platform::FileLockError::Kind::kHeld) {
      log::error(kTarget, "Another instance is already running");
      return Err(SingleInstanceError{Kind::kAlreadyRunning});
    }
    return Err(SingleInstanceError{Kind::kIo, lock.error().code});
  }
  return SingleInstance(std::move(path), std::move(*lock));
}

}  // namespace qx::client

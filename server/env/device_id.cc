/*
 * Reads the stored id, or first writes a new one when no file is found. A start that loses the
 * race to create the file falls through to the read and returns the winner's id.
 */
#include "server/env/device_id.h"

#include <fmt/format.h>

#include <system_error>

#include "models/json/utf8.h"
#include "module_dirs/module_dirs.h"
#include "platform/atomic_file.h"
#include "platform/uuid.h"
#include "program/fatal.h"

namespace qx::server::env {

namespace fs = std::filesystem;

Result<std::string, std::string> load_device_id_from(const fs::path& file) {
  std::error_code ec;
  // The error_code form does not throw, and an unknown status counts as absent. An unreadable
  // folder therefore leads to a creation attempt, whose error is the one reported.
  bool present = fs::exists(fs::status(file, ec));
  if (!present) {
    std::string id = platform::uuid_v4();
    auto created = platform::create_file_atomic(file, id);
    if (created) return id;
    // Another start may have created it meanwhile: its id is the one to use.
    if (!fs::exists(fs::status(file, ec))) return Err(created.error().message);
  }
  auto text = platform::read_file(file);
  if (!text) return Err(text.error().message);
  if (!models::json::is_valid_utf8(*text)) {
    return Err(fmt::format("{} does not hold UTF-8 text", file.string()));
  }
  return std::move(*text);
}

std::string load_device_id() {
  auto dir = module_dirs::resolve_config_dir();
  // Relies on fatal_stop not returning, since *dir is used next.
  if (!dir) program::fatal_stop("Unable to get the configuration folder for the device id");
  auto id = load_device_id_from(*dir / "device_id");
  if (!id) program::fatal_stop(fmt::format("Unable to load the device id: {}", id.error()));
  return std::move(*id);
}

}  // namespace qx::server::env

// The device id: the installation's stable identity, kept as the whole content of the one-line
// file "device_id" in the server's configuration folder. Created once (a version-4 UUID, no line
// end) with a create-only atomic write, so that two starts at once end with one id that both
// use; afterwards only read, and never trimmed.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace qx::server::env {

// The id held by `file`, creating the file with a fresh id when nothing can be read there.
// Fails with a description when it can be neither created nor read as UTF-8 text.
Result<std::string, std::string> load_device_id_from(const std::filesystem::path& file);

// load_device_id_from of "device_id" in resolve_config_dir(); every failure is a fatal stop.
std::string load_device_id();

}  // namespace qx::server::env

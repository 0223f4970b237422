// The per-user folders of the system in their Linux form, and facts about the host and process.
// Each reads the environment at the call, so tests point them at temporary folders through the
// same variables. Thread-safe as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qx::platform {

// $XDG_DATA_HOME, else $HOME/.local/share: where the databases and logs live.
std::optional<std::filesystem::path> local_data_dir();
// $XDG_CONFIG_HOME, else $HOME/.config: where the configuration files live.
std::optional<std::filesystem::path> roaming_data_dir();
// $HOME, else the password database's home folder.
std::optional<std::filesystem::path> home_dir();

// The computer's host name as the system reports it (gethostname), bytes as they are; "unknown"
// when it cannot be read. A non-empty $QX_TEST_HOSTNAME stands in for it, so that tests can run
// several simulated devices on one machine. The one host-name source of every program.
std::string host_name();
// The id of this process.
long process_id();

}  // namespace qx::platform

// The entry of qx-server: the start-up sequence (command line, profile, logging, configuration
// and its overrides, the probe for a running server, the database path, the legacy-import
// decision, the device id, the refusal of an encrypted store, the store's writer and reader,
// the web UI check, the server state), then the HTTP application until shut-down, then the
// store's close. Exit statuses: 0 after a normal end (and help or version), 1 when the port is
// held or the HTTP application fails, 2 for an invalid command line, 101 for fatal stops.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/start_settings.h"
#include "server/env/command_line.h"

namespace qx::server {

// The profile of the options and environment, and the warning to log once logging runs.
struct ProfileChoice {
  std::string profile;
  std::optional<std::string> warning;
};
ProfileChoice resolve_profile(const env::Opts& opts, std::optional<std::string> qx_profile);

// "+5600" and "5600" give 5600; anything but an optional '+' and digits up to 65535 gives
// nothing.
std::optional<uint16_t> parse_port(std::string_view text);

// "a=/x,b=/y=z" gives a -> /x, b -> /y; a later piece with the same name wins; a piece without
// '=' is skipped.
std::map<std::string, std::string> parse_custom_static(std::string_view text);

// The store's legacy-import settings from the options (`pending`: a history recovery left the
// import owed; only asked under the "default" profile without --dbpath).
datastore::LegacyImportOptions legacy_import_options(const env::Opts& opts,
                                                     std::string_view profile, bool pending);

int run_server(int argc, char** argv);

}  // namespace qx::server

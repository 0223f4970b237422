// What the server says about itself: its program name and version, the version text of its
// info route, and the machine's host name as text.
#pragma once

#include <string>
#include <string_view>

namespace qx::server::env {

inline constexpr std::string_view kProgramName = "qx-server";
inline constexpr std::string_view kProgramVersion = "0.14.2";

// "v0.14.2 (core)".
std::string get_version();

// The machine's host name (platform::host_name, so QX_TEST_HOSTNAME stands in for it), asked
// afresh on each call; "unknown" when it is not UTF-8 text.
std::string get_hostname();

}  // namespace qx::server::env

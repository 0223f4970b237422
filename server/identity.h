// The server's identity in its self-description: host name, version text and profile.
#pragma once

#include <string>

namespace qx::server {

std::string get_hostname();
std::string get_version();
// The profile recorded at start-up; "default" while none was recorded.
std::string get_profile();
void set_profile(std::string profile);

}  // namespace qx::server

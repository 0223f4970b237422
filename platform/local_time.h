// Local wall-clock time as text, in the zone the system's TZ rules give (TZ, else
// /etc/localtime). Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace qx::platform {

// `when` in local time written with the strftime pattern (e.g. "%Y-%m-%d %H:%M:%S"; %z gives
// the offset as sign, hours and minutes without a colon).
std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern);

}  // namespace qx::platform

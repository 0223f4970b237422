// The time zone of every local time the programs show or compute (log stamps, local midnights,
// weekday names): $TZ when it names a zone of the tz database (a leading ':' allowed), else the
// system's zone (/etc/localtime), else UTC. Thread-safe.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qx::platform {

// The zone that `tz` (a $TZ value, or nothing when unset) selects by the rule above; nullptr
// stands for UTC when not even the tz database's "UTC" can be found.
const date::time_zone* resolve_local_zone(std::optional<std::string_view> tz);

// resolve_local_zone for this process's $TZ, looked up once at the first call and kept for the
// process (the environment is not expected to change the zone while a program runs).
const date::time_zone* local_zone();

// The local wall-clock time of `t` in local_zone().
date::local_time<std::chrono::system_clock::duration> to_local(
    std::chrono::system_clock::time_point t);

}  // namespace qx::platform

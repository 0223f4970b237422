// Random (version 4) UUIDs from the system's random source. Thread-safe.
#pragma once

#include <string>

namespace qx::platform {

// A fresh version-4 UUID in its 36-character hyphenated lower-case form.
std::string uuid_v4();

}  // namespace qx::platform

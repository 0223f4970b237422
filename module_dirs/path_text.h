// How start-up messages write a path: in double quotes, with backslashes, double quotes and
// control characters escaped by a backslash.
#pragma once

#include <filesystem>
#include <string>

#include "models/json/messages.h"

namespace qx::module_dirs {

inline std::string quoted(const std::filesystem::path& path) {
  return models::json::debug_quote(path.native());
}

}  // namespace qx::module_dirs

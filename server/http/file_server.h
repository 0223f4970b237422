// A route that serves the files of a folder under a mount base: a folder's "index.html" for a
// request that names the folder, no redirect to add a trailing slash, no path with a segment
// that begins with a dot, the Content-Type of the file's extension (none when unknown). The
// folder is read on every request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "server/http/route.h"

namespace qx::server::http {

// The bytes of a regular file read whole; nothing when it is missing, not a regular file or
// cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// A GET route at `base` with the given rank. Error: "FileServer path '{}' is not a directory."
// when the folder is not an existing directory.
Result<Route, std::string> file_server(std::filesystem::path folder, std::string base, int rank);

}  // namespace qx::server::http

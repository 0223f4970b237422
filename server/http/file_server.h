// A route that serves the files of a folder under a mount base: a folder's "index.html" for a
// request that names the folder, no redirect to add a trailing slash, no path with a segment
// that begins with a dot, the Content-Type of the file's extension (none when unknown). The
// folder is read on every request, and nothing outside it is ever opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/http/route.h"

namespace qx::server::http {

// The bytes of the regular file at `relative` beneath `folder`, read whole. `relative` is a
// plain relative path: names separated by '/', none empty, "." or "..", no NUL byte; any other
// text is refused before the file system is asked, and the file is opened confined to the
// folder (platform/open_beneath.h), so neither the text nor a link inside the folder leads out.
// Nothing when it is refused, missing, outside, not a regular file or cannot be read.
std::optional<std::string> read_file_beneath(const std::filesystem::path& folder,
                                             std::string_view relative);

// A GET route at `base` with the given rank. Error: "FileServer path '{}' is not a directory."
// when the folder is not an existing directory.
Result<Route, std::string> file_server(std::filesystem::path folder, std::string base, int rank);

}  // namespace qx::server::http

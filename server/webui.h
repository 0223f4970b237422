// The web user interface's files: the embedded table (generated at build time from the folder
// QX_WEBUI_DIR names; empty without it), the --webpath folder served in front of it file by
// file, and the routes that serve them. The folder is read anew on every request.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/route.h"
#include "server/state.h"

namespace qx::server {

struct EmbeddedAsset {
  std::string_view path;   // relative, '/'-separated, no leading '/'
  std::string_view bytes;  // in the program image
};

// The table, sorted in ascending byte order of the paths. Defined by the generated table
// library that the program links (qx_webui_table, or a test fixture's).
std::span<const EmbeddedAsset> embedded_assets();

// The entry of exactly that path (backslashes read as '/'), by bisection; nothing otherwise.
const EmbeddedAsset* embedded_asset(std::string_view path);
// The bytes of the file at `path` beneath the folder when it can be read there (never anything
// outside it, see http::read_file_beneath), else of the table's entry.
std::optional<std::string> resolve_asset(const std::optional<std::filesystem::path>& folder,
                                         std::string_view path);
bool has_index_html(const std::optional<std::filesystem::path>& folder);
// The Content-Type and bytes of a relative path, by its extension
// ("application/octet-stream" when the table of types lacks it).
std::optional<std::pair<std::string, std::string>> serve_asset_file(std::string_view path,
                                                                    const ServerState& state);
// The page "/" answers with 503 when no index.html is found.
std::string webui_missing_page(const std::optional<std::filesystem::path>& folder);

// The route handlers: "/" and the fixed files, and the four rest-of-path folders.
http::Outcome root_index(http::Context& ctx);
// A handler that serves one fixed relative path.
http::Handler serve_fixed(std::string path);
// A handler that serves `folder` joined with the route's rest-of-path parameter "file".
http::Handler serve_folder(std::string folder);

}  // namespace qx::server

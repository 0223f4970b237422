/*
 * Finds web UI files and turns them into responses. Requests for fixed files and folders build a
 * relative path and go through answer_file and serve_asset_file to resolve_asset, which tries the
 * folder on disk and then the embedded table. The root page calls resolve_asset directly, because
 * it answers a missing file with an explanatory page instead of a 404. No state is kept between
 * requests.
 */
#include "server/webui.h"

#include <algorithm>

#include "server/http/file_server.h"
#include "server/http/media_type.h"

namespace qx::server {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Works character by character on the input, so the '&' of an entity it has just written is not
// escaped again: "a<b" becomes "a&lt;b". Single quotes pass unchanged, so the result does not suit
// a single-quoted attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

http::Outcome answer_file(std::string_view path, const ServerState& state) {
  auto file = serve_asset_file(path, state);
  // A missing file is forwarded as a 404 rather than answered here with a body.
  if (!file) return http::Outcome::forward(404);
  return http::Response::with_body(200, std::move(file->first), std::move(file->second));
}

}  // namespace

const EmbeddedAsset* embedded_asset(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto table = embedded_assets();
  // lower_bound gives the first path not less than the key, which may be a different, later path
  // or the end; hence both checks below. The bisection relies on the table's byte order.
  auto it =
      std::lower_bound(table.begin(), table.end(), key,
                       [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::string> resolve_asset(const std::optional<std::filesystem::path>& folder,
                                         std::string_view path) {
  if (folder) {
    // A miss in the folder falls through to the table, so a folder holding only some files
    // overrides just those. An empty file still counts as found.
    if (auto bytes = http::read_file_beneath(*folder, path)) return bytes;
  }
  if (const EmbeddedAsset* asset = embedded_asset(path)) return std::string(asset->bytes);
  return std::nullopt;
}

bool has_index_html(const std::optional<std::filesystem::path>& folder) {
  return resolve_asset(folder, "index.html").has_value();
}

std::optional<std::pair<std::string, std::string>> serve_asset_file(std::string_view path,
                                                                    const ServerState& state) {
  auto bytes = resolve_asset(state.asset_path, path);
  if (!bytes) return std::nullopt;
  std::string type(http::content_type_for_path(path).value_or("application/octet-stream"));
  return std::make_pair(std::move(type), std::move(*bytes));
}

std::string webui_missing_page(const std::optional<std::filesystem::path>& folder) {
  // The folder name is free text put into HTML, so it passes through escape_html below.
  std::string location = folder ? folder->string() : "(none; --webpath not set)";
  return "<!DOCTYPE html><html><head><title>Quorvix: web UI missing</title></head><body><h1>The "
         "web UI is not installed</h1><p>qx-server is running, but this build has no "
         "<code>index.html</code>, neither embedded nor in the <code>--webpath</code> directory "
         "that was checked: <code>" +
         escape_html(location) +
         "</code>.</p><p>The API still works: <a href=\"/api/0/info\">/api/0/info</a>. Build with "
         "<code>QX_WEBUI_DIR</code> pointing at a built qx-webui, or pass <code>--webpath</code>. "
         "See the <a href=\"https://quorvix.org/docs\">docs</a>.</p></body></html>";
}

http::Outcome root_index(http::Context& ctx) {
  const auto& state = ctx.state<ServerState>();
  if (auto bytes = resolve_asset(state.asset_path, "index.html")) {
    return http::Response::with_body(200, std::string(kHtml), std::move(*bytes));
  }
  return http::Response::with_body(503, std::string(kHtml), webui_missing_page(state.asset_path));
}

http::Handler serve_fixed(std::string path) {
  return [path = std::move(path)](http::Context& ctx) -> http::Outcome {
    return answer_file(path, ctx.state<ServerState>());
  };
}

http::Handler serve_folder(std::string folder) {
  return [folder = std::move(folder)](http::Context& ctx) -> http::Outcome {
    std::string path = folder;
    // With folder "css" and segments "a" and "b.css" the path becomes "css/a/b.css"; with no
    // segments it stays "css".
    for (const auto& segment : ctx.param<std::vector<std::string>>("file")) path += "/" + segment;
    return answer_file(path, ctx.state<ServerState>());
  };
}

}  // namespace qx::server

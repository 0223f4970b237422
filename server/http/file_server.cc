#include "server/http/file_server.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "server/http/media_type.h"

namespace qx::server::http {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Result<Route, std::string> file_server(std::filesystem::path folder, std::string base, int rank) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return Err("FileServer path '" + folder.string() + "' is not a directory.");
  }
  Route route;
  route.name = "FileServer: " + folder.string();
  route.method = "GET";
  route.base = std::move(base);
  route.path = "/<path..>";
  route.params = {{"path", ParamType::kText}};
  route.rank = rank;
  route.exec = Exec::kInline;
  route.handler = [folder = std::move(folder)](Context& ctx) -> Outcome {
    // A dot segment (".." included) is refused, not resolved.
    const auto& rest = ctx.param<std::vector<std::string>>("path");
    for (const auto& s : rest) {
      if (!s.empty() && s[0] == '.') return Outcome::forward(404);
    }
    std::filesystem::path path = folder;
    for (const auto& s : rest) path /= s;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) path /= "index.html";
    auto bytes = read_regular_file(path);
    if (!bytes) return Outcome::forward(404);
    Response r;
    if (auto type = content_type_for_path(path.filename().string())) {
      r.headers.add("Content-Type", std::string(*type));
    }
    r.body = std::move(*bytes);
    return r;
  };
  return route;
}

}  // namespace qx::server::http

#include "server/http/file_server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/open_beneath.h"
#include "server/http/media_type.h"

namespace qx::server::http {

namespace {

bool is_plain_relative(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view name = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// A request segment the file server takes: dot names (".." among them) are refused, not
// resolved, and a segment that decoded to hold a '/' or a NUL byte never reaches a path.
bool is_served_segment(std::string_view s) {
  return !s.empty() && s[0] != '.' && s.find_first_of(std::string_view("/\0", 2)) == s.npos;
}

std::optional<std::string> read_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> read_file_beneath(const std::filesystem::path& folder,
                                             std::string_view relative) {
  if (!is_plain_relative(relative)) return std::nullopt;
  auto dir = platform::open_folder(folder);
  if (!dir) return std::nullopt;
  // O_NONBLOCK: a FIFO in the folder must not hold the thread; it is then refused as no
  // regular file.
  auto fd = platform::open_beneath(dir->get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  return read_regular(fd->get());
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
    const auto& rest = ctx.param<std::vector<std::string>>("path");
    std::string relative;
    for (const auto& s : rest) {
      if (!is_served_segment(s)) return Outcome::forward(404);
      relative += relative.empty() ? s : "/" + s;
    }
    std::string name = rest.empty() ? "" : rest.back();
    auto bytes = read_file_beneath(folder, relative);
    if (!bytes) {
      // Not a readable file: the folder it may name answers with its index.
      name = "index.html";
      bytes = read_file_beneath(folder, relative.empty() ? name : relative + "/" + name);
    }
    if (!bytes) return Outcome::forward(404);
    Response r;
    if (auto type = content_type_for_path(name)) r.headers.add("Content-Type", std::string(*type));
    r.body = std::move(*bytes);
    return r;
  };
  return route;
}

}  // namespace qx::server::http

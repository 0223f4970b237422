/*
 * Compares, rewrites and prints paths, and queries the file system through error codes instead of
 * exceptions. Comparisons use the native bytes of the components, while text for people passes
 * through lossy_text, so a name that is not UTF-8 can be shown but not turned back into its path.
 * list_folder hands its errors to the caller; the yes-or-no tests turn theirs into false.
 */
#include "sync/engine/paths.h"

#include "models/json/messages.h"
#include "models/json/utf8.h"

namespace qx::sync::engine {

namespace fs = std::filesystem;

// Comparing whole strings would put a-b/x before a/x, because '-' (0x2D) is below '/' (0x2F); here
// the components "a" and "a-b" decide.
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // std::string compares bytes as unsigned char.
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // The shared components are equal, so the path that ends first is less. Equal paths give false,
  // as a sort's order requires.
  return ia == a.end() && ib != b.end();
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto ip = path.begin();
  for (auto ix = prefix.begin(); ix != prefix.end(); ++ix, ++ip) {
    if (ix->empty()) continue;  // a trailing separator names the same folder
    if (ip == path.end() || ip->native() != ix->native()) return false;
  }
  return true;
}

fs::path normal_path(const fs::path& path) {
  fs::path n = path.lexically_normal();
  // "/s/a/" keeps its slash when normalized and becomes "/s/a" here; "/" has no relative part and
  // stays as it is.
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  return fs::path(path.native() + suffix);
}

std::string lossy_text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t n = models::json::decode_utf8(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so the bytes FF FE 61 give two replacement characters and then
      // "a".
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string display_path(const fs::path& path) { return lossy_text(path.native()); }

std::string quoted_path(const fs::path& path) {
  return models::json::debug_quote(display_path(path));
}

std::string cannot_list(const fs::path& folder, const std::error_code& error) {
  return "Cannot list " + quoted_path(folder) + ": " + error.message();
}

std::string bracketed_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += item;
  }
  return out + "]";
}

std::optional<std::string> utf8_name(const fs::path& path) {
  std::string name = path.filename().native();
  if (!models::json::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool has_db_extension(const fs::path& path) { return path.extension().native() == ".db"; }

Result<Listing, std::error_code> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Err(ec);
  Listing listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    listing.entries.push_back(*it);
  }
  // Clear after a normal end; after a failed increment it holds the error, and the entries read so
  // far are kept.
  listing.item_error = ec;
  return listing;
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

bool is_regular_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry.path(), ec);
}

bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_directory(entry.path(), ec);
}

}  // namespace qx::sync::engine

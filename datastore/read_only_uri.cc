#include "datastore/internal/read_only_uri.h"

#include <fmt/format.h>

#include <algorithm>

namespace qx::datastore {

std::string read_only_uri(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '%':
        escaped += "%25";
        break;
      case '?':
        escaped += "%3F";
        break;
      case '#':
        escaped += "%23";
        break;
      default:
        escaped.push_back(c);
    }
  }
  std::string slashed = escaped;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.size() >= 2 && slashed[1] == ':') {
    return fmt::format("file:///{}?mode=ro&immutable=1", slashed);
  }
  if (slashed.rfind("//", 0) == 0) return fmt::format("file://{}?mode=ro&immutable=1", slashed);
  return fmt::format("file:{}?mode=ro&immutable=1", escaped);
}

Result<sqlite::Connection, sqlite::SqliteError> open_read_only_uri(std::string_view path) {
  return sqlite::Connection::open(read_only_uri(path), sqlite::kOpenReadOnlyUri);
}

}  // namespace qx::datastore

/*
 * Opens a database through an SQLite URI that declares the file immutable, so SQLite takes no
 * locks and the file must not change while it is open.
 */
#include "datastore/internal/read_only_uri.h"

#include <sqlite3.h>

namespace qx::datastore {

std::string read_only_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = path.substr(0, 1) == "/" ? "file://" : "file:";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  uri += "?mode=ro&immutable=1";
  return uri;
}

Result<sqlite::Connection, sqlite::SqliteError> open_read_only_uri(std::string_view path) {
  auto c = sqlite::Connection::open(read_only_uri(path), sqlite::kOpenReadOnlyUri);
  if (!c) return c;
  // A peer's file may carry views or triggers that call functions; none of them may run here.
  int rc = sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) return Err(c->error(rc));
  return c;
}

}  // namespace qx::datastore

// The settings routes under /api/0/settings: list, read, write and delete the key-value
// settings of the clients, stored in the writer store under "settings." + key. They take no
// lock and leave the query cache alone. Writing "privacy_filters" makes the store reload its
// rules; a value that gives no valid rules is refused and not stored.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/http/route.h"
#include "server/http_error.h"

namespace qx::server::endpoints {

http::Outcome settings_get(http::Context& ctx);
http::Outcome setting_get(http::Context& ctx);
http::Outcome setting_set(http::Context& ctx);
http::Outcome setting_delete(http::Context& ctx);

// "settings." + key, or 400 "Too long key" for a key of 128 bytes or more.
Result<std::string, HttpErrorJson> settings_key(std::string_view key);

}  // namespace qx::server::endpoints

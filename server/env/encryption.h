// The refusal of an encrypted-store request: this build has no encrypted store, so a set
// QX_DB_PASSWORD must stop the start rather than open the data unencrypted. The variable's value
// is never read beyond its presence, so it cannot reach a log or a message.
#pragma once

#include <optional>
#include <string>

namespace qx::server::env {

// The stop message when QX_DB_PASSWORD is set to UTF-8 text (the empty text included); nothing
// when it is unset or not UTF-8.
std::optional<std::string> encrypted_store_refusal();

}  // namespace qx::server::env

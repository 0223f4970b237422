// The text form of a bucket's `created` column: "2024-05-01 12:34:56.250+00:00" (fraction only
// when not zero, 3, 6 or 9 digits), read back from that form, with "T" for the blank, with "Z"
// or another offset, or without an offset (UTC).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "models/instant.h"

namespace qx::datastore {

std::string created_text(models::Instant t);
std::optional<models::Instant> parse_created_text(std::string_view text);

}  // namespace qx::datastore

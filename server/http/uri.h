// The pieces of a request target as routing sees them: the raw path split into percent-decoded
// segments (empty ones dropped) and the query split into form-decoded name/value pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::server::http {

// Percent-decodes `text`; with `plus_is_space`, '+' becomes ' ' (form encoding). Nothing when
// a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// The path of a target split at '/', each piece percent-decoded, empty pieces dropped. Nothing
// when a piece does not decode.
std::optional<std::vector<std::string>> path_segments(std::string_view path);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// "a=1&b&c=x+y" gives (a, 1), (b, ""), (c, "x y"); pieces that do not decode are skipped.
QueryPairs query_pairs(std::string_view query);

// The target cut at its first '?': the path and the query (without '?'; nothing when none).
std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target);

}  // namespace qx::server::http

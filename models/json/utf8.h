// UTF-8 validity as the JSON reader requires of the strings it keeps: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace qx::models::json {

bool is_valid_utf8(std::string_view text);

}  // namespace qx::models::json

// UTF-8 validity as the JSON reader requires of the strings it keeps: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx::models::json {

bool is_valid_utf8(std::string_view text);

// The length of the UTF-8 sequence that starts at `text[i]` (i < text.size()), with its code
// point in `cp`; 0 where the bytes there are not UTF-8 by the rule above (`cp` is then unset).
size_t decode_utf8(std::string_view text, size_t i, char32_t& cp);

}  // namespace qx::models::json

// Recognition of stored JSON text that is already in the system's compact written form: what
// the JSON writer would print after reading it (no white space, object keys strictly
// ascending, the writer's string escapes, numbers in their written form). The exports copy
// such text as it is instead of reading and writing it again; anything else takes the general
// path, so the output is the same either way. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datastore/internal/access.h"

namespace qx::datastore {

// One top-level member of an object: the key (which never holds an escape here) and the
// value's text.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// True when `text` is an object in the written form; its top-level members then fill
// `members` in order. Texts that are valid but not in that form (or nested very deeply, or
// holding keys with escapes) give false as well.
bool scan_written_object(std::string_view text, std::vector<JsonMember>& members);

// The same test without the members.
bool is_written_object(std::string_view text);

// The content of a string value in the written form (quotes included in `value`).
void unescape_written_string(std::string_view value, std::string& out);

}  // namespace qx::datastore

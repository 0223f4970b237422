// The stored text of event and bucket data: compact JSON of an object, and its reading back
// (which must give an object).
#pragma once

#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "models/json_value.h"
#include "platform/result.h"

namespace qx::datastore {

// The compact JSON text of `value` (keys in ascending order), or the writer's message when the
// value cannot be written (a string that is not UTF-8).
Result<std::string, std::string> json_text(const models::Json& value);

// The object the text holds; the reader's message when it is not JSON, or not an object.
Result<models::Json, std::string> parse_json_object(std::string_view text);

}  // namespace qx::datastore

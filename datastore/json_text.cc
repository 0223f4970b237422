/*
 * Converts JSON values to text and back, with each failure returned as a plain string; parsing
 * reads the text as an object and passes on just the reader's error message.
 */
#include "datastore/internal/json_text.h"

#include <utility>

#include "models/json/reader.h"
#include "models/json/writer.h"

namespace qx::datastore {

Result<std::string, std::string> json_text(const models::Json& value) {
  return models::json::to_text(value);
}

Result<models::Json, std::string> parse_json_object(std::string_view text) {
  auto value = models::json::read_document<models::Json>(
      text, [](models::json::Reader& r, models::Json& out) { return r.read_object(out); });
  if (!value) return Err(value.error().message);
  return std::move(*value);
}

}  // namespace qx::datastore

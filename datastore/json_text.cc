#include "datastore/json_text.h"

#include "models/json/reader.h"
#include "models/json/writer.h"

namespace qx::datastore {

Result<std::string, std::string> json_text(const models::Json& value) {
  return models::json::to_text(value);
}

Result<models::Json, std::string> parse_json_object(std::string_view text) {
  models::json::Reader reader(text);
  models::Json value;
  if (reader.read_object(value) && reader.finish()) return value;
  return Err(reader.error().message);
}

}  // namespace qx::datastore
